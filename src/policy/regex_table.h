// The compiled patterns of a policy: every `matches` call whose pattern is a
// string literal is compiled once, when the policy is compiled.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parser/ast.h"

namespace ordel {

// The compiled patterns of some pre-conditions: a view of entries of a
// RegexTable. A pattern is found by its literal's text as the policy keeps
// it (its address and size), so a pre-condition kept as a tree and one
// rebuilt from its texts find the same entry.
class CompiledPatterns;

// Regular expressions of `matches` calls whose pattern is a string literal,
// compiled once. Evaluation looks a pattern up here and compiles at
// evaluation time only what is not found, so both paths give the same
// results and the same error texts.
class RegexTable {
 public:
  RegexTable() = default;

  // Prepares every literal pattern of `matches` calls in `expression`. The
  // literals' texts must stay where they are while the table is used.
  void prepare(const Expr& expression);

  struct Entry {
    std::string_view pattern;  // the literal's text, compared by address
    std::unique_ptr<RE2> regex;
    // Why the pattern cannot be used (pattern_problem), decided once.
    std::optional<std::string> problem;
  };

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  // Entries [first, first + count).
  [[nodiscard]] CompiledPatterns range(std::size_t first, std::size_t count) const noexcept;

 private:
  std::vector<Entry> entries_;
};

class CompiledPatterns {
 public:
  CompiledPatterns() = default;
  explicit CompiledPatterns(std::span<const RegexTable::Entry> entries) noexcept
      : entries_(entries) {}

  // The entry of the literal whose kept text is `literal`, or nullptr.
  [[nodiscard]] const RegexTable::Entry* find(std::string_view literal) const noexcept {
    for (const auto& entry : entries_) {
      if (entry.pattern.data() == literal.data() && entry.pattern.size() == literal.size()) {
        return &entry;
      }
    }
    return nullptr;
  }

 private:
  std::span<const RegexTable::Entry> entries_;
};

inline CompiledPatterns RegexTable::range(std::size_t first, std::size_t count) const noexcept {
  return CompiledPatterns(std::span(entries_).subspan(first, count));
}

// The largest repetition weight a pattern may have; heavier patterns are
// refused as invalid. RE2 matches in time linear in the subject, but when a
// pattern's lazy DFA outgrows its memory budget (`[ab]*a[ab]{500}c` needs
// 2^500 states) RE2 simulates the pattern instead, and the cost per byte
// grows with the number of positions that can be active at once, which
// bounded repetitions set: `.{0,900}x.{0,900}y` cost hundreds of
// microseconds per byte of field. The weight is the sum of the upper bounds
// of the counted repetitions (`{n}`, `{n,}`, `{n,m}`), each multiplied by
// the bounds of the repetitions around it.
inline constexpr std::uint64_t kMaxRepetitionWeight = 300;

// The repetition weight of a pattern that RE2 accepted.
[[nodiscard]] std::uint64_t repetition_weight(std::string_view pattern) noexcept;

// Why a compiled pattern cannot be used: RE2's own error, or a repetition
// weight over kMaxRepetitionWeight. Nothing when it can be used.
[[nodiscard]] std::optional<std::string> pattern_problem(const RE2& regex);

// The options every pattern is compiled with: UTF-8, Perl-style syntax,
// and no logging (RE2 would otherwise print parse errors to stderr).
[[nodiscard]] RE2::Options regex_options();

}  // namespace ordel
