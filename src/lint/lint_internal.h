// What the lint groups share: the context they report into and the helpers
// more than one group needs. Not for use outside src/lint.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lint/lint.h"

namespace ordel::lint_internal {

struct LintContext {
  const Module& module;
  std::string_view source;
  const LintOptions& options;
  std::vector<Finding>& findings;

  void report(Lint lint, Span span, std::string message, std::string help = {}) const {
    findings.push_back({lint, span, std::move(message), std::move(help)});
  }
};

// The lint groups, one file each.
// Declarations and clauses: unknown-clause, unknown-effect, missing-effect,
// unenforced-clause, composed-intent, duplicate-intent, trailing-text,
// empty-module, uncovered-intent, uncovered-field, destructive-name,
// approval-field, network-undeclared, unknown-type.
void lint_declarations(const LintContext& context);
// Pre-conditions: constant-precondition, failing-precondition,
// field-truthiness, undeclared-field, raw-path-comparison, slow-pattern.
void lint_preconditions(const LintContext& context);

// The candidate closest to `word` by edit distance (letter case ignored),
// when it is close enough to be a likely misspelling: at most a third of
// the longer word's length, and at least one edit. Nothing otherwise.
[[nodiscard]] std::optional<std::string_view> nearest_name(
    std::string_view word, std::span<const std::string_view> candidates);

// "'text'": names and values in messages.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace ordel::lint_internal
