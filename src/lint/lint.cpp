/*
 * Runs the lint passes over a compiled module and filters what they report. lint_module lets the
 * declaration passes and then the pre-condition passes append findings through one shared context,
 * drops those an ordel-allow comment silences, and sorts the rest by position. lint_source parses
 * and checks the source first, and lints only a module that gets through both.
 */
#include "lint/lint.h"

#include <algorithm>
#include <utility>

#include "checker/checker.h"
#include "lint/lint_internal.h"
#include "parser/parser.h"
#include "text/ascii.h"

namespace ordel {

namespace lint_internal {

// Returns the candidate with the fewest edits whose distance is at most a third of the longer
// length; on a tie the earlier candidate wins. "WRTIE" against "WRITE" is one swap, and 1*3 <= 5,
// so it is close. "ab" against "cd" is 2 edits, and 6 > 2, so it is not.
std::optional<std::string_view> nearest_name(std::string_view word,
                                             std::span<const std::string_view> candidates) {
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  // Three rows of the edit-distance table over ASCII-lower-cased bytes: a
  // swap of two neighbouring letters ("WRTIE") counts as one edit, as do an
  // insertion, a deletion and a substitution.
  std::vector<std::size_t> before;
  std::vector<std::size_t> previous;
  std::vector<std::size_t> row;
  const auto same = [](char a, char b) { return text::ascii_lower(a) == text::ascii_lower(b); };
  for (const std::string_view candidate : candidates) {
    const std::size_t width = candidate.size() + 1;
    before.assign(width, 0);
    previous.resize(width);
    row.assign(width, 0);
    for (std::size_t j = 0; j < width; ++j) previous[j] = j;
    for (std::size_t i = 1; i <= word.size(); ++i) {
      row[0] = i;
      for (std::size_t j = 1; j < width; ++j) {
        const bool equal = same(word[i - 1], candidate[j - 1]);
        row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (equal ? 0 : 1)});
        if (i > 1 && j > 1 && same(word[i - 1], candidate[j - 2]) &&
            same(word[i - 2], candidate[j - 1])) {
          // The swap case reads the row two back, which is why three rows are kept.
          row[j] = std::min(row[j], before[j - 2] + 1);
        }
      }
      // The finished row becomes `previous` and the old `previous` becomes `before`; what is left
      // in `row` is fully rewritten on the next pass.
      std::swap(before, previous);
      std::swap(previous, row);
    }
    // With an empty `word` the loop never ran, so this is the candidate's length.
    const std::size_t distance = previous[candidate.size()];
    const std::size_t longer = std::max(word.size(), candidate.size());
    // An exact match is no misspelling; a difference in letter case alone is.
    const bool close = word != candidate && distance * 3 <= longer;
    if (close && (!best || distance < best_distance)) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

std::string quoted(std::string_view text) {
  std::string out = "'";
  out += text;
  out += '\'';
  return out;
}

}  // namespace lint_internal

namespace {

// The lines of a source, found once: a policy may draw thousands of
// findings, and each looks at its own line and the one above.
class SourceLines {
 public:
  // Keeps one start offset for the beginning and one after every newline, so a source ending in a
  // newline has a final empty line.
  explicit SourceLines(std::string_view source) : source_(source) {
    starts_.push_back(0);
    for (std::size_t i = source.find('\n'); i != std::string_view::npos;
         i = source.find('\n', i + 1)) {
      starts_.push_back(i + 1);
    }
  }

  // Line `line` (from 1) without its terminator; empty past the end.
  [[nodiscard]] std::string_view line(std::uint64_t line) const {
    if (line == 0 || line > starts_.size()) {
      return {};
    }
    const std::size_t start = starts_[line - 1];
    // A line ends one byte before the next line's start, which drops the '\n'; a '\r' stays, and
    // allows trims it.
    const std::size_t end =
        line < starts_.size() ? starts_[line] - 1 : source_.size();
    return source_.substr(start, end - start);
  }

 private:
  std::string_view source_;
  std::vector<std::size_t> starts_;
};

// True when `line` holds `// ordel-allow: ...` naming `name`.
bool allows(std::string_view line, std::string_view name) {
  constexpr std::string_view kMarker = "ordel-allow:";
  // Only text after the first `//` is searched. Each comma-separated entry is trimmed and must
  // equal the name exactly: `// ordel-allow: slow-pattern, unknown-type` silences unknown-type.
  const std::size_t comment = line.find("//");
  if (comment == std::string_view::npos) {
    return false;
  }
  std::string_view rest = line.substr(comment + 2);
  const std::size_t marker = rest.find(kMarker);
  if (marker == std::string_view::npos) {
    return false;
  }
  rest.remove_prefix(marker + kMarker.size());
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t' || entry.back() == '\r')) {
      entry.remove_suffix(1);
    }
    if (entry == name) {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  return false;
}

bool silenced(const Finding& finding, const SourceLines& lines) {
  const std::string_view name = lint_name(finding.lint);
  const std::uint64_t line = finding.span.line;
  return (line >= 1 && allows(lines.line(line), name)) ||
         (line >= 2 && allows(lines.line(line - 1), name));
}

}  // namespace

std::optional<Lint> find_lint(std::string_view name) noexcept {
  // The index is the enumerator because Lint and kLintNames both come from ORDEL_LINTS in the same
  // order.
  for (std::size_t i = 0; i < kLintNames.size(); ++i) {
    if (kLintNames[i] == name) {
      return static_cast<Lint>(i);
    }
  }
  return std::nullopt;
}

std::vector<Finding> lint_module(const Module& module, std::string_view source,
                                 const LintOptions& options) {
  std::vector<Finding> findings;
  const lint_internal::LintContext context{module, source, options, findings};
  lint_internal::lint_declarations(context);
  lint_internal::lint_preconditions(context);
  // The line table is built only when something might be silenced.
  if (!findings.empty()) {
    const SourceLines lines(source);
    std::erase_if(findings, [&](const Finding& finding) { return silenced(finding, lines); });
  }
  // A stable sort keeps findings that start at the same place in the order the passes reported
  // them.
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    return a.span.start < b.span.start;
  });
  return findings;
}

Result<std::vector<Finding>> lint_source(std::string_view source, const LintOptions& options) {
  // Parse and check errors pass through unchanged, so a policy that does not compile gets no
  // findings.
  ORDEL_ASSIGN_OR_RETURN(const Module module, parse_source(source));
  Checker checker;
  ORDEL_TRY(checker.check_module(module));
  return lint_module(module, source, options);
}

}  // namespace ordel
