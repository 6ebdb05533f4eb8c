// Policy compilation: source text to the intent table an engine holds.
//
// Lexes, parses and checks the source, then keeps only the intent
// declarations, indexed by name (a later declaration replaces an earlier one
// of the same name). The first error of any stage is returned unchanged.
// A compiled Policy is immutable and may be read by any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "conscience/verdict.h"
#include "parser/ast.h"
#include "policy/regex_table.h"

namespace ordel {

// Where a pre-condition stands in the policy source, for explanations: its
// text from its first token to its last, the position of its first token,
// and the `//` comment lines directly above the line it starts on (without
// the markers, one line each, joined by "\n"; empty when there are none).
struct PreConditionSource {
  std::string text;
  std::string comment;
  std::uint64_t line = 0;
  std::uint64_t col = 0;
};

// One entry of the intent table: the declaration as the parser built it,
// plus what verification derives from it once instead of on every call.
struct PolicyIntent {
  IntentDecl decl;
  EffectClass effect = EffectClass::Noop;
  RegexTable regexes;  // literal patterns of the pre-conditions
  // One per pre-condition, in order; computed once, when the policy is
  // compiled.
  std::vector<PreConditionSource> pre_sources;
};

class Policy {
 public:
  // Exact, case-sensitive lookup; nullptr when the name is not declared.
  [[nodiscard]] const PolicyIntent* find(std::string_view name) const noexcept;
  // Every intent name once, in the table's (unspecified) order.
  [[nodiscard]] std::vector<std::string> names() const;
  [[nodiscard]] std::size_t size() const noexcept { return intents_.size(); }

 private:
  friend Result<Policy> compile_policy(std::string_view source);

  // Entries are heap-held so their addresses (which the regex tables key on)
  // never change.
  StringMap<std::unique_ptr<const PolicyIntent>> intents_;
};

[[nodiscard]] Result<Policy> compile_policy(std::string_view source);

}  // namespace ordel
