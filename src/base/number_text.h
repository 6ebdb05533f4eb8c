// Decimal text of integers, appended to a string without a temporary
// (std::to_string allocates one; std::format is not available).
#pragma once

#include <charconv>
#include <concepts>
#include <string>

namespace ordel {

template <std::integral Integer>
void append_number(std::string& out, Integer value) {
  // Enough for the sign and the digits of any 64-bit integer.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

template <std::integral Integer>
[[nodiscard]] std::string number_text(Integer value) {
  std::string out;
  append_number(out, value);
  return out;
}

}  // namespace ordel
