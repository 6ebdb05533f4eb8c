// ASCII character helpers: locale-independent, constexpr, for the fast
// paths that never need Unicode tables.
#pragma once

#include <cstddef>
#include <string_view>

namespace ordel::text {

[[nodiscard]] constexpr bool is_ascii_upper(char32_t c) noexcept { return c >= 'A' && c <= 'Z'; }

[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return is_ascii_upper(static_cast<unsigned char>(c)) ? static_cast<char>(c + ('a' - 'A')) : c;
}

// True when `text` equals `lower_name` ignoring ASCII letter case;
// `lower_name` must be lower-case.
[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view text,
                                                        std::string_view lower_name) noexcept {
  if (text.size() != lower_name.size()) {
    return false;
  }
  // The names compared are short: collecting the differences without a
  // branch per byte is cheaper than stopping at the first one.
  unsigned difference = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    difference |= static_cast<unsigned char>(ascii_lower(text[i]) ^ lower_name[i]);
  }
  return difference == 0;
}

}  // namespace ordel::text
