// The `bound` entries of a policy, read and checked: which limits each intent
// carries, over which window and per which scope.
//
// The parser keeps a `bound:` clause as (name, value) pairs whose value is the
// concatenated source text between the parentheses; verification never reads
// them. This stage gives them a meaning:
//
//   max_calls(N)          at most N allowed requests
//   max_sum(FIELD, X)     the values of the numeric field FIELD add up to at most X
//   window(DURATION)      the limits hold per window: 30s, 10m, 24h, 7d; without
//                         it, for the scope's whole lifetime
//   per(SCOPE)            session (the default), agent, principal or global
//
// window and per apply to every limit of the intent. An unknown entry, a
// malformed value, a repeated entry, or window/per without a limit is an
// error naming the intent and the entry: a bound is never skipped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "parser/ast.h"

namespace ordel {

enum class LimitScope : std::uint8_t { Session, Agent, Principal, Global };
inline constexpr auto kLimitScopeNames =
    std::to_array<std::string_view>({"session", "agent", "principal", "global"});
static_assert(kLimitScopeNames.size() == static_cast<std::size_t>(LimitScope::Global) + 1);

[[nodiscard]] constexpr std::string_view scope_name(LimitScope scope) {
  return kLimitScopeNames[static_cast<std::size_t>(scope)];
}

// One limit of an intent: max_calls when `field` is empty (each request
// counts 1), max_sum of `field` otherwise.
struct Limit {
  std::string field;
  double maximum = 0;
  std::string entry;  // as written back: "max_calls(100)", "max_sum(amount, 500)"
};

struct IntentLimits {
  std::string intent;
  std::vector<Limit> limits;            // never empty
  std::optional<std::int64_t> window_ms;  // none: the scope's lifetime
  std::string window_text;              // "10m", or "" without a window
  LimitScope scope = LimitScope::Session;
};

// The bounds of every intent that has one, in source order. An intent
// without a `bound` clause has no entry. Reads a tree that compiled (the
// parser's last `bound:` clause of an intent is the one kept).
[[nodiscard]] Result<std::vector<IntentLimits>> read_bounds(const Module& module);

// "30s", "10m", "24h", "7d" in milliseconds; nothing for any other text.
[[nodiscard]] std::optional<std::int64_t> parse_duration(std::string_view text);

}  // namespace ordel
