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

#include "base/arena.h"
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
// Texts live in the policy's arena.
struct PreConditionSource {
  std::string_view text;
  std::string_view comment;
  std::uint32_t line = 0;
  std::uint32_t col = 0;
};

// A parameter as signatures show it: its name and its type's text.
struct SignatureParam {
  std::string_view name;
  std::string_view type;
};

// One entry of the intent table: what verification and signatures read of
// the declaration, kept in the policy's arena without the syntax tree it was
// parsed in. Its name is the table's key.
struct PolicyIntent {
  EffectClass effect = EffectClass::Noop;
  std::string_view effect_name;  // as written; empty without an effect clause
  List<SignatureParam> takes;
  List<SignatureParam> gives;
  List<std::string_view> conscience;  // as written
  List<Expr> pre;                     // evaluated in order
  // One per pre-condition, in order; computed once, when the policy is
  // compiled.
  List<PreConditionSource> pre_sources;
  RegexTable regexes;  // literal patterns of the pre-conditions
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

  // Names, pre-conditions and texts of every intent.
  std::unique_ptr<Arena> arena_ = std::make_unique<Arena>();
  // Keyed by the intent's name in the arena. Entries stay at their
  // addresses (the map's nodes never move), which find() hands out.
  std::unordered_map<std::string_view, PolicyIntent, StringHash, std::equal_to<>> intents_;
};

[[nodiscard]] Result<Policy> compile_policy(std::string_view source);

// The text form of a written type, as signatures show it:
// Map<String, [bool]>, Tensor[3, n, ?], Sealed<Report>.
[[nodiscard]] std::string type_expr_text(const TypeExpr& type);

}  // namespace ordel
