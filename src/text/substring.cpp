#include "text/substring.h"

#include <cstring>
#include <memory>
#include <new>

namespace ordel::text {

namespace {

// Knuth-Morris-Pratt from `start` on: at most 2 x |haystack| comparisons.
// Returns npos also when the table cannot be allocated, which the caller
// turns into a linear scan without a table (no false "not found").
std::size_t kmp_find(std::string_view haystack, std::string_view needle, std::size_t start,
                     bool& allocated) noexcept {
  const std::size_t m = needle.size();
  std::unique_ptr<std::size_t[]> border(new (std::nothrow) std::size_t[m]);
  allocated = border != nullptr;
  if (!allocated) {
    return std::string_view::npos;
  }
  // border[i]: length of the longest proper border of needle[0..i].
  border[0] = 0;
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
    if (needle[i] == needle[k]) ++k;
    border[i] = k;
  }
  for (std::size_t i = start, k = 0; i < haystack.size(); ++i) {
    while (k > 0 && haystack[i] != needle[k]) k = border[k - 1];
    if (haystack[i] == needle[k]) ++k;
    if (k == m) {
      return i + 1 - m;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t find_substring(std::string_view haystack, std::string_view needle) noexcept {
  const std::size_t n = haystack.size();
  const std::size_t m = needle.size();
  if (m == 0) {
    return 0;
  }
  if (m > n) {
    return std::string_view::npos;
  }
  const char first = needle[0];
  const std::size_t last_start = n - m;
  // Bytes the fast path may compare before the search changes algorithm.
  std::size_t budget = 8 * (n + m);
  std::size_t pos = 0;
  while (pos <= last_start) {
    const void* hit = std::memchr(haystack.data() + pos, first, last_start - pos + 1);
    if (hit == nullptr) {
      return std::string_view::npos;
    }
    pos = static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
    if (std::memcmp(haystack.data() + pos + 1, needle.data() + 1, m - 1) == 0) {
      return pos;
    }
    if (budget < m) {
      bool allocated = false;
      const std::size_t found = kmp_find(haystack, needle, pos, allocated);
      if (allocated) {
        return found;
      }
      budget = std::string_view::npos;  // out of memory: finish the plain way
    }
    budget -= m;
    ++pos;
  }
  return std::string_view::npos;
}

}  // namespace ordel::text
