// Text concatenation with string views, as the standard library has it from
// C++26 on: `"Unknown field '" + name + "'"` where `name` is a view into a
// syntax tree.
#pragma once

#include <string>
#include <string_view>

namespace ordel {

[[nodiscard]] inline std::string operator+(std::string left, std::string_view right) {
  left.append(right);
  return left;
}

[[nodiscard]] inline std::string operator+(std::string_view left, const std::string& right) {
  std::string out;
  out.reserve(left.size() + right.size());
  out.append(left).append(right);
  return out;
}

[[nodiscard]] inline std::string operator+(const char* left, std::string_view right) {
  return std::string(left) + right;
}

[[nodiscard]] inline std::string operator+(std::string_view left, const char* right) {
  std::string out(left);
  out.append(right);
  return out;
}

}  // namespace ordel
