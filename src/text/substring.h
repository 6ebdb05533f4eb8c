// Substring search whose worst case is linear in the lengths of both texts.
//
// std::string_view::find compares the needle at every candidate position,
// which costs |haystack| x |needle| on inputs such as "aaaa…" searched for
// "aaa…ab"; pre-conditions search texts that an agent supplies, so that
// cost would be the agent's to choose.
#pragma once

#include <cstddef>
#include <string_view>

namespace ordel::text {

// The position of the first occurrence of `needle` in `haystack`, or
// std::string_view::npos; an empty needle is found at 0. Byte-wise, like
// std::string_view::find. Ordinary inputs take a memchr/memcmp fast path;
// once that has compared about eight times the combined length, the search
// goes on from where it stands with Knuth-Morris-Pratt, which allocates a
// table of one index per needle byte.
[[nodiscard]] std::size_t find_substring(std::string_view haystack,
                                         std::string_view needle) noexcept;

[[nodiscard]] inline bool contains_substring(std::string_view haystack,
                                             std::string_view needle) noexcept {
  return find_substring(haystack, needle) != std::string_view::npos;
}

}  // namespace ordel::text
