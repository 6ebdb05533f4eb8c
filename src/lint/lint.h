// Policy lints: findings about a policy that compiles but will not do what
// it looks like it does at verification.
//
// Lints read the syntax tree of a policy that compiled; they never change
// what compiles or what a verdict is, and a policy that does not compile
// gets its compile error and no findings. Each finding names its lint by a
// stable kebab-case name (the names are an interface: never renamed or
// reused), points at the source, says what verification will actually do,
// and where a concrete fix exists gives it as help.
//
// A finding is silenced by the comment `// ordel-allow: NAME` (several names
// separated by commas) on the finding's line or on the line above it.
//
// Pure functions of their inputs; any number of threads may lint at once.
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

#define ORDEL_LINTS(X)                            \
  X(UnknownClause, "unknown-clause")              \
  X(UnknownEffect, "unknown-effect")              \
  X(MissingEffect, "missing-effect")              \
  X(UnenforcedClause, "unenforced-clause")        \
  X(ComposedIntent, "composed-intent")            \
  X(DuplicateIntent, "duplicate-intent")          \
  X(TrailingText, "trailing-text")                \
  X(EmptyModule, "empty-module")                  \
  X(ConstantPrecondition, "constant-precondition") \
  X(FailingPrecondition, "failing-precondition")  \
  X(FieldTruthiness, "field-truthiness")          \
  X(UndeclaredField, "undeclared-field")          \
  X(RawPathComparison, "raw-path-comparison")     \
  X(UncoveredIntent, "uncovered-intent")          \
  X(UncoveredField, "uncovered-field")            \
  X(DestructiveName, "destructive-name")          \
  X(ApprovalField, "approval-field")              \
  X(NetworkUndeclared, "network-undeclared")      \
  X(UnknownType, "unknown-type")                  \
  X(SlowPattern, "slow-pattern")

enum class Lint : std::uint8_t {
#define ORDEL_LINT_ENUMERATOR(name, text) name,
  ORDEL_LINTS(ORDEL_LINT_ENUMERATOR)
#undef ORDEL_LINT_ENUMERATOR
};

inline constexpr std::array kLintNames = {
#define ORDEL_LINT_NAME(name, text) std::string_view(text),
    ORDEL_LINTS(ORDEL_LINT_NAME)
#undef ORDEL_LINT_NAME
};
static_assert(kLintNames.size() == static_cast<std::size_t>(Lint::SlowPattern) + 1);

[[nodiscard]] constexpr std::string_view lint_name(Lint lint) noexcept {
  return kLintNames[static_cast<std::size_t>(lint)];
}

// The lint named `name`, or nothing.
[[nodiscard]] std::optional<Lint> find_lint(std::string_view name) noexcept;

// One sentence on what the lint catches, for lists of rules (`ordel check
// --format sarif`, the docs).
[[nodiscard]] std::string_view lint_summary(Lint lint) noexcept;

struct Finding {
  Lint lint = Lint::UnknownClause;
  Span span;            // where the finding points; line and col count from 1
  std::string message;  // what verification will actually do
  std::string help;     // the concrete fix, or empty

  friend bool operator==(const Finding&, const Finding&) = default;
};

struct LintOptions {
  // The host declares network channels (`--channel`): a NETWORK intent with
  // a network field is then not denied for every destination.
  bool channels_declared = false;
};

// The findings for `module`, which must have compiled from `source`, in
// source order, with `ordel-allow` comments applied.
[[nodiscard]] std::vector<Finding> lint_module(const Module& module, std::string_view source,
                                               const LintOptions& options);

// Compiles `source` (valid UTF-8) and lints it: the compile error unchanged,
// or the findings.
[[nodiscard]] Result<std::vector<Finding>> lint_source(std::string_view source,
                                                       const LintOptions& options);

}  // namespace ordel
