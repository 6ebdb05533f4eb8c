// Field texts of tool arguments, written as Python writes the same values.
#include "hook_fields.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ordel::cli {
namespace {

// Compact JSON as json.dumps(value, separators=(",", ":"),
// ensure_ascii=False) writes it: numbers as Python writes them, strings
// escaped as nlohmann escapes them (the same escapes). Recursion is bounded
// by the nesting limit of the parse that made `value`.
CliResult<void> append_json(std::string& out, std::string_view key, const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float: {
      auto text = float_field_text(key, value.get<double>());
      if (!text) return std::unexpected(text.error());
      out += *text;
      return {};
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        if (auto done = append_json(out, key, item); !done) return done;
      }
      out += ']';
      return {};
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += Json(name).dump();
        out += ':';
        if (auto done = append_json(out, key, item); !done) return done;
      }
      out += '}';
      return {};
    }
    default:
      out += value.dump();
      return {};
  }
}

}  // namespace

bool is_host_only_field(std::string_view key) {
  // Only keys of these two lengths can be host-only.
  if (key.size() != 8 && key.size() != 10) return false;
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "authorized" || lower == "verified";
}

CliResult<std::string> float_field_text(std::string_view key, double value) {
  if (!std::isfinite(value)) {
    const char* shown = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
    return std::unexpected("argument " + quote(key) + ": " + shown + " has no JSON number text");
  }
  // The shortest digits that read back as `value`, then Python's layout:
  // an exponent when the decimal point would stand more than 16 digits
  // right of the first digit, or 4 or more zeros left of it.
  char buffer[64];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value,
                                  std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(done.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point > 16 || point <= -4) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point < count) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  }
  return out;
}

CliResult<std::optional<std::string>> field_text(std::string_view key, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::boolean: return std::string(value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return float_field_text(key, value.get<double>());
    case Json::value_t::array:
    case Json::value_t::object: {
      std::string out;
      if (auto done = append_json(out, key, value); !done) return std::unexpected(done.error());
      return out;
    }
    default: return std::nullopt;
  }
}

}  // namespace ordel::cli
