// Policy compilation: source text to the intent table an engine holds.
//
// Lexes, parses and checks the source, then keeps only the intent
// declarations, indexed by name (a later declaration replaces an earlier one
// of the same name). The first error of any stage is returned unchanged.
// A compiled Policy is immutable and may be read by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

// What signatures show of an intent. Equal signatures are kept once: a
// catalogue of tools that each take `path: String` holds one.
struct PolicySignature {
  std::string_view effect_name;  // as written; empty without an effect clause
  List<SignatureParam> takes;
  List<SignatureParam> gives;
  List<std::string_view> conscience;  // as written
};

// One pre-condition as the table keeps it. The commonest shape, a call on a
// field and a text (`starts_with(path, "/srv/")`), is kept as its three
// names, a third of the size of its tree; any other expression is kept as
// a copy of its tree. Either way it evaluates as the parsed expression.
struct PreCondition {
  const Expr* tree = nullptr;  // null for a call on a field and a text
  std::string_view function;   // the call's function
  std::string_view field;      // its first argument, a field's name
  std::string_view text;       // its second argument, escapes decoded
  PreConditionSource source;
};

// Room for the expression of a pre-condition kept as a call: the call and
// its two arguments, rebuilt without positions. Left unconstructed until
// then, so that a verify that needs none costs nothing.
struct PreConditionScratch {
  PreConditionScratch() noexcept {}  // NOLINT(modernize-use-equals-default): constructs nothing
  union {
    Expr args[2];
  };
  union {
    Expr call;
  };
};

// The expression of `pre`: its tree, or the call rebuilt in `scratch`. The
// rebuilt call has no positions; nothing that evaluates it reports one.
[[nodiscard]] inline const Expr& expression_of(const PreCondition& pre,
                                               PreConditionScratch& scratch) noexcept {
  if (pre.tree != nullptr) {
    return *pre.tree;
  }
  std::construct_at(&scratch.args[0], Expr{Expr::Ident{pre.field, NodeSpan{}}});
  std::construct_at(&scratch.args[1], Expr{Expr::StringLiteral{pre.text, NodeSpan{}}});
  return *std::construct_at(
      &scratch.call, Expr{Expr::Call{pre.function, List<Expr>(scratch.args, 2), NodeSpan{}}});
}

// One entry of the intent table: what verification and signatures read of
// the declaration, kept in the policy's arena without the syntax tree it was
// parsed in.
struct PolicyIntent {
  std::string_view name;
  const PolicySignature* signature = nullptr;  // never null in a compiled policy
  List<PreCondition> pre;                      // evaluated in order
  // The compiled literal patterns of the pre-conditions: entries
  // [first_pattern, first_pattern + pattern_count) of the policy's table.
  // (A compiled pattern takes kilobytes, so no table could hold 2^32.)
  std::uint32_t first_pattern = 0;
  std::uint32_t pattern_count = 0;
  EffectClass effect = EffectClass::Noop;
};

class Policy {
 public:
  // Exact, case-sensitive lookup; nullptr when the name is not declared.
  [[nodiscard]] const PolicyIntent* find(std::string_view name) const noexcept;
  // Every intent name once, in the order of their first declaration.
  [[nodiscard]] std::vector<std::string> names() const;
  [[nodiscard]] std::size_t size() const noexcept { return intents_.size(); }
  // The compiled literal patterns of one intent's pre-conditions.
  [[nodiscard]] CompiledPatterns patterns_of(const PolicyIntent& intent) const noexcept {
    return patterns_.range(intent.first_pattern, intent.pattern_count);
  }

 private:
  friend Result<Policy> compile_policy(std::string_view source);

  // The slot holding `name`'s index, or the empty slot where it would go.
  [[nodiscard]] std::size_t slot_of(std::string_view name) const noexcept;

  // Names, signatures, pre-conditions and texts of every intent.
  std::unique_ptr<Arena> arena_ = std::make_unique<Arena>();
  // The entries, in the order of their names' first declaration; the vector
  // is not changed after compilation, so entries stay at their addresses,
  // which find() hands out.
  std::vector<PolicyIntent> intents_;
  // An open-addressing index of intents_ by name: a power-of-two number of
  // slots, at most half of them used, each an index or kEmptySlot.
  static constexpr std::size_t kEmptySlot = SIZE_MAX;
  std::vector<std::size_t> slots_;
  RegexTable patterns_;
};

[[nodiscard]] Result<Policy> compile_policy(std::string_view source);

// The text form of a written type, as signatures show it:
// Map<String, [bool]>, Tensor[3, n, ?], Sealed<Report>.
[[nodiscard]] std::string type_expr_text(const TypeExpr& type);

}  // namespace ordel
