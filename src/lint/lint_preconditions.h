// What the two files of the pre-condition lints share: the source-form
// helpers that help lines are written with (lint_preconditions.cpp), and the
// checks of paths and patterns (lint_paths_patterns.cpp) that the walk over
// each pre-condition calls where verification compares texts or compiles a
// pattern. Not for use outside src/lint.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lint/lint_internal.h"

namespace ordel::lint_internal {

// `value` as a string literal of the language, quotes and escapes included.
[[nodiscard]] std::string string_literal_text(std::string_view value);

// The expression written as source, for help lines: literals, fields, calls
// and operators; nothing for other kinds or a deep tree.
[[nodiscard]] std::optional<std::string> source_form(const Expr& expr, int depth = 0);

// The text of a literal as eval_text gives it; nothing for other kinds.
[[nodiscard]] std::optional<std::string> literal_text(const Expr& expr);

// contains, starts_with, ends_with and matches: the built-ins that compare
// two texts.
[[nodiscard]] bool is_text_comparison(std::string_view name);

// raw-path-comparison for one intent.
class RawPathCheck {
 public:
  // Notes the intent's comparisons of normalize_path(field) with a literal:
  // a raw comparison with the same function and literal beside one tests
  // both readings on purpose.
  explicit RawPathCheck(const IntentDecl& intent);

  // `function` (a text-comparing built-in, "==" or "!=") compares `a` with
  // `b`; `negated` when the comparison stands under an odd number of `!`.
  void check(const LintContext& context, std::string_view function, const Expr& a,
             const Expr& b, bool negated) const;

 private:
  // A text comparison of normalize_path(field) with a literal.
  struct Comparison {
    std::string_view function;
    std::string field;
    std::size_t position = 0;  // the operand normalize_path(field) is
    std::string literal;
  };

  void collect(const Expr& expr);
  void record(std::string_view function, const Expr& a, const Expr& b);
  [[nodiscard]] bool normalized_twin(std::string_view function, const std::string& field,
                                     std::size_t position, const std::string& literal) const;

  std::vector<Comparison> normalized_;
};

// slow-pattern: `pattern` (a string literal RE2 accepted, whose text is
// `text`) is matched against `subject`.
void check_slow_pattern(const LintContext& context, const Expr& pattern, std::string_view text,
                        const Expr& subject);

// The help for a pattern verification refuses, from the refusal's text.
[[nodiscard]] std::string pattern_help(std::string_view problem);

}  // namespace ordel::lint_internal
