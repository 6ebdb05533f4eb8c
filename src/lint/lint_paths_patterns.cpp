// raw-path-comparison and slow-pattern: the pre-condition lints about what a
// text comparison of a path field lets through and what a pattern costs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/number_text.h"
#include "conscience/conscience.h"
#include "conscience/path.h"
#include "lint/lint_preconditions.h"
#include "policy/regex_table.h"
#include "text/ascii.h"

namespace ordel::lint_internal {

namespace {

// The conscience reads these fields as paths, whatever their letter case.
bool is_path_field(std::string_view name) {
  // Only ASCII letters are folded, so a name that differs from a kPathFields entry in a non-ASCII
  // letter is not read as a path field.
  for (const std::string_view field : kPathFields) {
    if (text::equals_ignoring_ascii_case(name, field)) {
      return true;
    }
  }
  return false;
}

// Non-ASCII bytes pass through unchanged, so a UTF-8 literal keeps its multi-byte letters as
// written.
std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

// The field a `normalize_path(field)` call reads, or nothing.
const Expr::Ident* normalized_field(const Expr& expr) {
  // Only a call with exactly one argument that is a bare identifier counts: `normalize_path(a +
  // b)` or a two-argument call gives nothing.
  const auto* call = std::get_if<Expr::Call>(&expr.node);
  if (call == nullptr || call->name != "normalize_path" || call->args.size() != 1) {
    return nullptr;
  }
  return std::get_if<Expr::Ident>(&call->args[0].node);
}

// An allow-list check that nothing can slip past in the text as sent: the
// field equal to a literal is exactly that path, and a suffix (an extension,
// a file name) ends both readings alike. Only a stricter letter case differs.
bool allows_only_exact(std::string_view function, bool negated) {
  // A negated `!=` is an equality, so it is exact too; a negated `==`, or any `starts_with` or
  // `contains`, passes other paths and is reported.
  return (function == "==" && !negated) || (function == "!=" && negated) ||
         (function == "ends_with" && !negated);
}

// A check for percent escapes or `..` must read the text as sent: that is
// where they are, and normalization removes them.
bool looks_for_escapes(std::string_view function, std::string_view literal) {
  // A `%` counts for every function. In a pattern an unescaped `..` matches any two characters, so
  // `matches` needs the escaped `\.\.` to count as a search for dot segments.
  if (literal.find('%') != std::string_view::npos) {
    return true;
  }
  return function == "matches" ? literal.find("\\.\\.") != std::string_view::npos
                               : literal.find("..") != std::string_view::npos;
}

// `position` is the operand index of the field (0 = first argument); `literal` is empty when the
// other operand is not literal text.
void report_raw_path(const LintContext& context, std::string_view function,
                     const Expr::Ident& field, std::size_t position,
                     const std::optional<std::string>& literal, bool negated) {
  const std::string_view name = field.name;
  const bool is_call = is_text_comparison(function);
  // Only `starts_with(field, "/...")` used as a plain allow-list gets the `within` advice; a
  // negated or reversed `starts_with` takes the other branches.
  const bool allow_list_prefix = function == "starts_with" && position == 0 && !negated &&
                                 literal && literal->starts_with("/");
  std::string message = is_call ? std::string(function) + "()" : "`" + std::string(function) + "`";
  message += " reads " + quoted(name) +
             " as the agent sent it: `..` segments, percent escapes such as %2e, repeated "
             "slashes and letter case slip past it";
  if (allow_list_prefix) {
    // The example adds a slash only when the literal lacks one: "/workspace" gives
    // "/workspace/../etc/passwd".
    const std::string prefix = literal->ends_with("/") ? *literal : *literal + "/";
    message += " (" + quoted(prefix + "../etc/passwd") + " starts with " + quoted(*literal) + ")";
  }

  std::string help;
  if (allow_list_prefix) {
    // Trailing slashes are stripped but a lone "/" is kept: "/workspace//" becomes "/workspace",
    // and "/" stays "/".
    std::string directory = *literal;
    while (directory.size() > 1 && directory.ends_with("/")) directory.pop_back();
    help = "use `within(" + name + ", " + string_literal_text(directory) +
           ")`: it holds only when the path stays inside in both readings";
  } else if (!literal) {
    help = "compare `normalize_path(" + name + ")`, or use `within(" + name +
           ", \"/dir\")` for a directory";
  } else if (!is_call) {
    help = "compare the normalized text: `normalize_path(" + name + ") " + std::string(function) +
           " " + string_literal_text(normalize_path(*literal)) + "`";
  } else {
    // The normalized text is lower-case: a literal with capitals would
    // never occur in it.
    const std::string needle = function == "matches" ? *literal : ascii_lowered(*literal);
    const std::string normalized = "normalize_path(" + name + ")";
    // The suggested call keeps the operand order of the original: with the field at position 1,
    // `starts_with("lit", p)` becomes `starts_with("lit", normalize_path(p))`.
    const std::string call = std::string(function) + "(" +
                             (position == 0 ? normalized + ", " + string_literal_text(needle)
                                            : string_literal_text(needle) + ", " + normalized) +
                             ")";
    // A negated check rejects what it finds, so the raw test must stay and the normalized one is
    // added beside it rather than replacing it.
    if (negated) {
      help = "test the normalized text as well: add `!" + call + "` beside this check";
    } else if (function == "matches") {
      help = "for a directory use `within(" + name +
             ", \"/dir\")`; otherwise match `normalize_path(" + name +
             ")`, which is absolute and lower-case";
    } else {
      help = "test the normalized text instead: `" + call + "`";
    }
  }
  context.report(Lint::RawPathComparison, field.span, std::move(message), std::move(help));
}

// The counted repetition `{0,m}` or `{1,m}` with the largest m.
std::optional<std::string> largest_counted_repetition(std::string_view pattern) {
  std::optional<std::string> best;
  std::uint64_t best_bound = 0;
  // At least five characters (`{`, bound digit, `,`, digit, `}`) must remain from i. Only a
  // single-digit lower bound of 0 or 1 is read: in "{10,20}" the comma is not third, so it is
  // skipped.
  for (std::size_t i = 0; i + 4 < pattern.size(); ++i) {
    if (pattern[i] != '{' || (pattern[i + 1] != '0' && pattern[i + 1] != '1') ||
        pattern[i + 2] != ',') {
      continue;
    }
    std::size_t j = i + 3;
    std::uint64_t bound = 0;
    // Accumulation stops once the bound reaches 1000000. A longer run of digits then leaves j on a
    // digit, not `}`, and the repetition is skipped.
    while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && bound < 1000000) {
      bound = bound * 10 + static_cast<std::uint64_t>(pattern[j] - '0');
      ++j;
    }
    // No digits after the comma ("{0,}") or no closing brace means this is not a counted
    // repetition.
    if (j == i + 3 || j >= pattern.size() || pattern[j] != '}') {
      continue;
    }
    // On equal bounds the earlier repetition is kept: "a{1,9}b{0,9}" gives "{1,9}".
    if (!best || bound > best_bound) {
      best = std::string(pattern.substr(i, j + 1 - i));
      best_bound = bound;
    }
  }
  return best;
}

}  // namespace

bool is_text_comparison(std::string_view name) {
  return name == "contains" || name == "starts_with" || name == "ends_with" || name == "matches";
}

// All normalized comparisons in every pre-condition are gathered here, before `check` asks about
// any raw one.
RawPathCheck::RawPathCheck(const IntentDecl& intent) {
  for (const Expr& pre : intent.pre) collect(pre);
}

// Conditions nest through operators and call arguments only. Recursion
// follows the tree, whose depth the parser bounds.
void RawPathCheck::collect(const Expr& expr) {
  if (const auto* n = std::get_if<Expr::Binary>(&expr.node)) {
    // `==` and `!=` are recorded under these spellings, the same names `check` receives, so
    // normalized_twin can match them.
    if (n->op == BinaryOp::Eq) record("==", *n->left, *n->right);
    if (n->op == BinaryOp::NotEq) record("!=", *n->left, *n->right);
    collect(*n->left);
    collect(*n->right);
  } else if (const auto* n = std::get_if<Expr::Unary>(&expr.node)) {
    collect(*n->operand);
  } else if (const auto* n = std::get_if<Expr::Call>(&expr.node)) {
    if (is_text_comparison(n->name) && n->args.size() == 2) {
      record(n->name, n->args[0], n->args[1]);
    }
    for (const Expr& arg : n->args) collect(arg);
  }
}

void RawPathCheck::record(std::string_view function, const Expr& a, const Expr& b) {
  const Expr* operands[] = {&a, &b};
  // Both operand orders are tried; `position` records where the `normalize_path` call sits, so a
  // twin matches only a raw check with the field at the same index.
  for (std::size_t position = 0; position < 2; ++position) {
    const Expr::Ident* field = normalized_field(*operands[position]);
    const auto literal = literal_text(*operands[1 - position]);
    if (field != nullptr && literal) {
      normalized_.push_back({function, std::string(field->name), position, *literal});
    }
  }
}

bool RawPathCheck::normalized_twin(std::string_view function, const std::string& field,
                                   std::size_t position, const std::string& literal) const {
  // Except for patterns, the normalized twin may hold the lower-cased literal: raw
  // `starts_with(path, "/Work")` is covered by `starts_with(normalize_path(path), "/work")`.
  for (const Comparison& twin : normalized_) {
    if (twin.function == function && twin.field == field && twin.position == position &&
        (twin.literal == literal ||
         (function != "matches" && twin.literal == ascii_lowered(literal)))) {
      return true;
    }
  }
  return false;
}

void RawPathCheck::check(const LintContext& context, std::string_view function, const Expr& a,
                         const Expr& b, bool negated) const {
  const Expr* operands[] = {&a, &b};
  // Each operand is checked on its own, so the field may stand on either side of the comparison.
  for (std::size_t position = 0; position < 2; ++position) {
    const auto* field = std::get_if<Expr::Ident>(&operands[position]->node);
    if (field == nullptr || !is_path_field(field->name)) {
      continue;
    }
    // Comparing with the empty text asks whether the field is empty, not
    // where the path leads.
    const auto literal = literal_text(*operands[1 - position]);
    if (literal && (literal->empty() || allows_only_exact(function, negated) ||
                    looks_for_escapes(function, *literal) ||
                    normalized_twin(function, std::string(field->name), position, *literal))) {
      continue;
    }
    report_raw_path(context, function, *field, position, literal, negated);
  }
}

void check_slow_pattern(const LintContext& context, const Expr& pattern, std::string_view text,
                        const Expr& subject) {
  const std::uint64_t weight = repetition_weight(text);
  // The pattern is reported only when its weight is over two thirds of the limit, tested as
  // weight*3 > limit*2 so that no division rounds it down.
  if (weight * 3 <= kMaxRepetitionWeight * 2) {
    return;
  }
  std::string message = "this pattern's repetition weight is ";
  append_number(message, weight);
  message += ", near the limit of ";
  append_number(message, kMaxRepetitionWeight);
  message +=
      ": when RE2 outgrows its DFA memory it simulates the pattern, which may cost up to "
      "about 1.7 µs per byte of field (over 0.1 s for a 64 KiB field); a pattern over the "
      "limit is refused and denies every request";
  std::string help = "write `+` or `*` where the count does not matter";
  if (const auto repetition = largest_counted_repetition(text)) {
    // `{0,m}` maps to `*` and `{1,m}` to `+`, the unbounded forms with the same lower bound.
    help += " (`" + *repetition + "` as `" + (repetition->starts_with("{0,") ? "*" : "+") + "`)";
  }
  // When the subject has no source form, the placeholder name "field" is used.
  help += ", and bound the length with `length(" + source_form(subject).value_or("field") +
          ") <= N`";
  context.report(Lint::SlowPattern, pattern.span(), std::move(message), std::move(help));
}

std::string pattern_help(std::string_view problem) {
  // The parser's error text is searched for fragments; the first match wins, so look-around is
  // tried before the repetition, parenthesis and escape cases, and anything else gets the general
  // advice.
  const auto has = [&](std::string_view part) { return problem.find(part) != problem.npos; };
  if (has("(?=") || has("(?!") || has("(?<")) {
    return "patterns have no look-around: test the unwanted form with a second condition, "
           "e.g. `!matches(field, \"...\")`";
  }
  if (has("bounded repetitions")) {
    return "write `+` or `*` in place of large counted repetitions such as {1,500}, and "
           "bound the length with length(field)";
  }
  if (has("missing )") || has("unexpected )")) {
    return "balance the parentheses; a literal one is written `\\\\(` or `\\\\)`";
  }
  if (has("escape")) {
    return "back-references and other escapes RE2 lacks cannot be used; write a literal "
           "backslash as `\\\\\\\\`";
  }
  return "fix the pattern (RE2 syntax, see docs/matching-limits.md)";
}

}  // namespace ordel::lint_internal
