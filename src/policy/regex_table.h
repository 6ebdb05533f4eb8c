// The compiled patterns of a policy: every `matches` call whose pattern is a
// string literal is compiled once, when the policy is compiled.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "parser/ast.h"

namespace ordel {

// Regular expressions of `matches` calls whose pattern is a string literal,
// compiled once. Evaluation looks a pattern node up here and compiles at
// evaluation time only what is not found, so both paths give the same
// results and the same error texts.
class RegexTable {
 public:
  RegexTable() = default;

  // Prepares every literal pattern of `matches` calls in `expressions`.
  // The expressions must stay at their addresses while the table is used.
  void prepare(const std::vector<Expr>& expressions);

  struct Entry {
    const Expr* pattern = nullptr;
    std::unique_ptr<RE2> regex;  // compiled successfully, or holds the error
  };
  // The entry for a pattern node, or nullptr.
  [[nodiscard]] const RE2* find(const Expr* pattern) const noexcept;

 private:
  void prepare_expr(const Expr& expr);
  std::vector<Entry> entries_;
};

// The options every pattern is compiled with: UTF-8, Perl-style syntax,
// and no logging (RE2 would otherwise print parse errors to stderr).
[[nodiscard]] RE2::Options regex_options();

}  // namespace ordel
