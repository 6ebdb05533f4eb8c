// Pre-condition lints: per lint, a table of mistaken pre-conditions with
// where the finding points and what it says, each beside its corrected form,
// which must draw nothing; natural policies that must stay clean; and the
// verdicts verification actually gives where a lint predicts one.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "lint/lint.h"
#include "support/result_assert.h"

namespace ordel {
namespace {

// Checks the six pre-condition lints by wrapping each pre-condition in a fixed one-intent module
// and linting it with lint_source. Only findings of the lints in this array are kept. Table rows
// go through expect_cases, which requires exactly one finding of the lint under test at a computed
// line and column, and no finding at all for the corrected form. expect_quiet lists pre-conditions
// that must not draw that lint. Later tests lint whole policies, the example file and each lint's
// documentation page, check allow comments and deep nesting, and compare each predicted verdict
// with what Engine::verify returns for three sample requests. This array is both the filter
// lint_pre applies and the list of pages DocumentedExamples reads.
constexpr Lint kPreconditionLints[] = {Lint::ConstantPrecondition, Lint::FailingPrecondition,
                                       Lint::FieldTruthiness,      Lint::UndeclaredField,
                                       Lint::RawPathComparison,    Lint::SlowPattern};

// One intent T with these fields; the pre-conditions start on line 5,
// column 10.
constexpr std::string_view kTakes =
    "path: String, File: String, content: Bytes, timeout_s: i64, dry_run: String, "
    "amount: i64, query: String, host: String";
constexpr std::uint64_t kPreLine = 5;
// "    pre: " is nine characters, so with 1-based columns the pre-condition's first character is
// column 10. A finding at offset k inside the pre text is therefore expected at column 10 + k.
constexpr std::uint64_t kPreCol = 10;

std::string policy(std::string_view pre) {
  return "module m {\n  intent T {\n    takes: " + std::string(kTakes) +
         ";\n    effect: READ;\n    pre: " + std::string(pre) + ";\n  }\n}\n";
}

// Renders a finding as lint name, line:col, message and help on one line. It is used only to
// explain assertion failures.
std::string shown(const Finding& finding) {
  return std::string(lint_name(finding.lint)) + " " + std::to_string(finding.span.line) + ":" +
         std::to_string(finding.span.col) + " " + finding.message + " | help: " + finding.help;
}

// Puts each finding on its own indented line after a newline. No findings give an empty string, so
// a passing check adds nothing to the output.
std::string shown(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& finding : findings) out += "\n  " + shown(finding);
  return out;
}

// The findings of the pre-condition lints for `source`, which must compile.
void lint_pre(std::string_view source, std::vector<Finding>& out) {
  // gtest's ASSERT_* macros may only be used in functions returning void, which is why the
  // findings come back through `out`. When the source fails to compile, the assertion returns
  // early with `out` left unchanged and the test marked failed.
  const auto findings = lint_source(source, {});
  ASSERT_OK(findings);
  // Findings of lints outside kPreconditionLints are dropped, so they neither count toward nor
  // disturb the exact-size checks. The order lint_source gives is kept.
  for (const Finding& finding : *findings) {
    for (const Lint lint : kPreconditionLints) {
      if (finding.lint == lint) out.push_back(finding);
    }
  }
}

// Narrows findings to one lint, keeping their order. Callers then index the result, as with
// found[0].
std::vector<Finding> of_lint(const std::vector<Finding>& findings, Lint lint) {
  std::vector<Finding> out;
  for (const Finding& finding : findings) {
    if (finding.lint == lint) out.push_back(finding);
  }
  return out;
}

// One table row. Because `message` is matched with find, an empty `message` is found at offset 0
// and so accepts any message. An empty `help` skips the help check.
struct Case {
  std::string_view pre;      // the mistaken form
  std::string_view at;       // the finding points at the first occurrence of this in `pre`
  std::string_view message;  // a part of the message, or empty
  std::string_view help;     // the whole help, or empty
  std::string_view fixed;    // the corrected form: no finding of any pre-condition lint
};

// For each row, other pre-condition lints may fire on the mistaken form, but exactly one finding
// of `lint` must. For "length(content) - 1048576" with at "-": "-" is at offset 16, so the
// expected column is 10 + 16 = 26.
void expect_cases(Lint lint, std::span<const Case> cases) {
  for (const Case& c : cases) {
    // Labels any failure with the row's pre-condition, since the rows share one loop.
    SCOPED_TRACE(c.pre);
    std::vector<Finding> all;
    lint_pre(policy(c.pre), all);
    const std::vector<Finding> found = of_lint(all, lint);
    // An ASSERT here returns from expect_cases itself. A count mismatch therefore also skips every
    // later row of the table, not just this one.
    ASSERT_EQ(found.size(), 1u) << shown(all);
    const std::size_t offset = c.pre.find(c.at);
    // Catches a table row whose `at` text is not in `pre`. Without this check, npos would be added
    // to the column.
    ASSERT_NE(offset, std::string_view::npos) << "table row: '" << c.at << "' is not in pre";
    EXPECT_EQ(found[0].span.line, kPreLine) << shown(found[0]);
    EXPECT_EQ(found[0].span.col, kPreCol + offset) << shown(found[0]);
    // Only a part of the message is required, so a row can pin down the key phrase without
    // restating the whole text.
    EXPECT_NE(found[0].message.find(c.message), std::string::npos) << shown(found[0]);
    if (!c.help.empty()) {
      EXPECT_EQ(found[0].help, c.help) << shown(found[0]);
    }
    // The corrected form must draw nothing from any of the six lints, not only the one under test.
    // A fix that trades one pre-condition lint for another therefore fails here.
    std::vector<Finding> corrected;
    lint_pre(policy(c.fixed), corrected);
    EXPECT_TRUE(corrected.empty()) << c.fixed << shown(corrected);
  }
}

// Pre-conditions that must not draw `lint` (they may draw others).
void expect_quiet(Lint lint, std::span<const std::string_view> pres) {
  // Each pre-condition is linted on its own, and only the named lint has to stay silent. EXPECT
  // lets every row run even after one fails.
  for (const std::string_view pre : pres) {
    SCOPED_TRACE(pre);
    std::vector<Finding> all;
    lint_pre(policy(pre), all);
    EXPECT_TRUE(of_lint(all, lint).empty()) << shown(all);
  }
}

// Row `at` values are chosen so the first occurrence is the flagged token. For example, "true)"
// skips the quoted "true" earlier in the same pre-condition, and "\"x\"" in "!\"x\"" gives offset
// 1, so column 11.
TEST(LintPreconditions, ConstantPrecondition) {
  const Case cases[] = {
      {"\"starts_with(path, /w)\"", "\"starts",
       "always true: a string literal counts as true without being evaluated; it never "
       "denies a request",
       "write the condition itself, not inside quotes", "within(path, \"/w\")"},
      {"length(content) - 1048576", "-", "always true: arithmetic counts as true",
       "compare the two sides instead: `length(content) <= 1048576`",
       "length(content) <= 1048576"},
      {"dry_run == \"yes\" || true", "true",
       "always true: `true` is a constant, so the whole `||` is true; it never denies",
       "remove `|| true`", "dry_run == \"yes\""},
      // A number that is not one makes the request fail, so "never false".
      {"amount <= 500 || true", "true",
       "never false: `true` is a constant, so the whole `||` is true; it denies only a "
       "request whose fields it cannot read",
       "remove `|| true`", "amount <= 500"},
      {"true", "true", "always true", "", "amount <= 500"},
      {"false", "false",
       "always false: `false` is a constant; verification denies every request with "
       "\"Pre-condition failed for intent 'T'\"",
       "", "amount <= 500"},
      {"amount <= 500 && false", "false", "always false", "remove `&& false`", "amount <= 500"},
      {"!\"x\"", "\"x\"", "always false: a string literal counts as true without being "
       "evaluated, and `!` negates it", "", "query != \"x\""},
      {"-dry_run", "-", "unary minus counts as true without evaluating its operand",
       "negate a condition with `!`: `!dry_run`", "dry_run != \"true\""},
      {"query |> length", "|>", "a pipeline (`|>`) counts as true",
       "call the built-in directly: `length(query)`", "length(query) > 0"},
      {"query.text", ".", "a field access (`a.b`) counts as true", "", "length(query) > 0"},
      {"normalize_path(path)", "normalize_path",
       "normalize_path() gives a text, and as a condition a text other than \"false\" is true",
       "", "within(path, \"/workspace\")"},
      // `==` and `!=` compare texts; a call is not evaluated there.
      {"length(query) == 0", "==",
       "always false: `==` compares texts, and the call length() is not evaluated where a "
       "text is expected: it reads as its rendering 'Call(\"length\", [Ident(\"query\")])'",
       "compare the number: `length(query) < 1`", "length(query) < 1"},
      {"length(query) != 3", "!=", "always true",
       "compare the number: `length(query) < 3 || length(query) > 3`",
       "length(query) < 3 || length(query) > 3"},
      {"contains(query, \"drop\") == false", "==", "always false",
       "use the call itself as the condition: `!contains(query, \"drop\")`",
       "!contains(query, \"drop\")"},
      {"amount == -1", "==", "which no request plausibly sends",
       "compare with the text: `amount == \"-1\"`", "amount == \"-1\""},
      {"2 < 1", "<", "both sides of `<` are the same numbers for every request", "",
       "amount < 1"},
      {"contains(\"abc\", \"b\")", "contains", "both arguments of contains() are fixed texts",
       "", "contains(query, \"b\")"},
      // An operand that cannot change the outcome checks nothing.
      {"amount <= 500 && \"approved\"", "\"approved\"",
       "this operand of `&&` is always true: a string literal counts as true without being "
       "evaluated, so it checks nothing",
       "", "amount <= 500 && dry_run == \"false\""},
      {"amount <= 500 && (dry_run == \"true\" || true)", "true)",
       "this operand of `&&` is always true: `true` is a constant, so the whole `||` is true",
       "remove `|| true`", "amount <= 500 && dry_run == \"true\""},
      {"amount > 500 || !\"x\"", "\"x\"", "this operand of `||` is always false", "",
       "amount > 500"},
  };
  expect_cases(Lint::ConstantPrecondition, cases);

  // Only ConstantPrecondition is checked here. So the start_with row may still draw
  // FailingPrecondition, and the `&& true` and `|| false` rows show that a literal written as such
  // is not reported by this lint.
  const std::string_view quiet[] = {
      "amount <= 500 && true",  // a literal written as such is left alone
      "amount > 500 || false",
      "dry_run == \"true\" || amount <= 10",
      "length(content) > 0",
      "query == host",
      "start_with(path, \"/w\") || true",  // fails for every request instead
  };
  expect_quiet(Lint::ConstantPrecondition, quiet);
}

// Several messages quote verification's denial reason in full, inside double quotes at the end.
// PredictionsMatchVerification cuts that quoted reason out and compares it with the engine's
// verdict.
TEST(LintPreconditions, FailingPrecondition) {
  const Case cases[] = {
      {"start_with(path, \"/workspace/\")", "start_with",
       "this pre-condition fails for every request: verification denies each one with "
       "\"Pre-condition evaluation error: Unknown function 'start_with' in pre-condition\"",
       "did you mean starts_with?", "within(path, \"/workspace\")"},
      {"is_safe(query)", "is_safe", "Unknown function 'is_safe' in pre-condition",
       "the built-ins are length, contains, starts_with, ends_with, matches, normalize_path "
       "and within",
       "!contains(query, \";\")"},
      {"!contains(query)", "contains", "\"Pre-condition evaluation error: contains() requires "
       "exactly 2 arguments\"", "call contains with two arguments", "!contains(query, \";\")"},
      {"within(path)", "within", "within() requires exactly 2 arguments", "",
       "within(path, \"/tmp\")"},
      {"normalize_path(path, \"/\") != \"/\"", "normalize_path",
       "normalize_path() requires exactly 1 argument", "", "normalize_path(path) != \"/\""},
      {"length(query, 2) > 0", "length", "length() requires exactly 1 argument", "",
       "length(query) > 0"},
      {"matches(query, \"^(?!drop)\")", "matches",
       "Invalid regex pattern '^(?!drop)': invalid perl operator: (?!",
       "patterns have no look-around: test the unwanted form with a second condition, e.g. "
       "`!matches(field, \"...\")`",
       "!matches(query, \"^(?i)drop\")"},
      {"matches(query, \"(select\")", "matches", "Invalid regex pattern '(select': missing ): "
       "(select", "", "matches(query, \"^(?i)select \")"},
      {"!matches(query, \".{0,900}x.{0,900}y\")", "matches",
       "bounded repetitions too large: their counts add up to 1800", "",
       "!matches(query, \"x.*y\")"},
      {"timeout_s <= \"600\"", "\"600\"",
       "\"Pre-condition evaluation error: Cannot evaluate StringLiteral(\"600\") to number\"",
       "write the number without quotes: `timeout_s <= 600`", "timeout_s <= 600"},
      {"\"10\" < amount", "\"10\"", "Cannot evaluate StringLiteral(\"10\") to number",
       "write the number without quotes: `10 < amount`", "10 < amount"},
      {"query >= \"m\"", "\"m\"", "Cannot evaluate StringLiteral(\"m\") to number",
       "`>=` compares numbers; compare texts with `==` or `!=`", "query == \"m\""},
      {"amount > -5", "-", "Cannot evaluate Unary(Neg, IntLiteral(5)) to number",
       "no comparison can take a negative literal: compare with 0 or a positive bound, or "
       "test the sign with `starts_with(amount, \"-\")`",
       "amount >= 0"},
      {"length(content) + 1 > 3", "+",
       "Cannot evaluate Binary(Call(\"length\", [Ident(\"content\")]), Add, IntLiteral(1)) "
       "to number",
       "arithmetic is evaluated nowhere in a pre-condition: move the constant to the other "
       "side, `length(content) > 2`",
       "length(content) > 2"},
      {"lenght(query) <= 100", "lenght", "Cannot evaluate Call(\"lenght\", [Ident(\"query\")]) "
       "to number", "did you mean length?", "length(query) <= 100"},
      {"contains(query, \";\") < 1", "contains", "to number",
       "only length() gives a number; use `contains(query, \";\")` as a condition on its own",
       "!contains(query, \";\")"},
      // Both operands of `&&` are evaluated: the failure decides either way.
      {"false && start_with(path, \"/w\")", "start_with", "Unknown function 'start_with'", "",
       "within(path, \"/w\")"},
      {"length(query) > 0 && lenght(query) < 100", "lenght", "Cannot evaluate", "",
       "length(query) > 0 && length(query) < 100"},
  };
  // Rows such as "timeout_s <= \"600\"" point at the quoted literal rather than the comparison,
  // because the literal is what cannot become a number.
  expect_cases(Lint::FailingPrecondition, cases);

  // Failures that depend on the request, and calls that are never evaluated.
  const std::string_view quiet[] = {
      "amount <= 500",           // fails only when amount is not a number
      "matches(query, host)",    // the pattern comes from the request
      "-start_with(path, \"/w\")",  // unary minus evaluates nothing
      "query != upper(query)",   // a call where a text is expected is not evaluated
      "\"start_with(path)\"",
  };
  // These must not draw FailingPrecondition. Each one either depends on the request or sits where
  // verification evaluates nothing.
  expect_quiet(Lint::FailingPrecondition, quiet);
}

TEST(LintPreconditions, FieldTruthiness) {
  // The third row finds "!" at offset 17, before the parentheses. So a negation wrapped around a
  // parenthesised field is reported at the `!`, not at the field.
  const Case cases[] = {
      {"dry_run", "dry_run",
       "field 'dry_run' as a condition is true unless its text is exactly \"false\": "
       "\"False\", \"0\", \"no\" and an empty text all count as true",
       "compare explicitly: `dry_run == \"true\"`", "dry_run == \"true\""},
      {"!dry_run", "!", "`!dry_run` holds only when 'dry_run' is exactly \"false\"",
       "compare explicitly: `dry_run != \"true\"`", "dry_run != \"true\""},
      {"amount <= 500 || !(dry_run)", "!", "`!dry_run`", "", "amount <= 500 || dry_run != \"true\""},
      {"amount <= 10 && query", "query", "field 'query'", "", "amount <= 10 && length(query) > 0"},
  };
  expect_cases(Lint::FieldTruthiness, cases);

  // Field uses inside comparisons or calls, and a field under unary minus, must not be read as a
  // truthiness test.
  const std::string_view quiet[] = {
      "dry_run == \"false\"", "length(dry_run) > 0", "contains(dry_run, \"t\")",
      "-dry_run",  // not evaluated
  };
  expect_quiet(Lint::FieldTruthiness, quiet);
}

TEST(LintPreconditions, UndeclaredField) {
  // The refund_limit row's fixed form replaces the field with the constant 500, because kTakes is
  // shared by all rows and cannot gain the suggested field.
  const Case cases[] = {
      {"length(pth) > 0", "pth",
       "intent 'T' does not take 'pth': evaluation fails with \"Unknown field 'pth' in "
       "pre-condition\" whenever a request does not send it, and the request is denied",
       "did you mean path?", "length(path) > 0"},
      {"Amount <= 500", "Amount", "'Amount'", "did you mean amount?", "amount <= 500"},
      {"refund_limit >= amount", "refund_limit", "'refund_limit'",
       "add `refund_limit: String` to the intent's `takes`", "500 >= amount"},
      {"within(path, \"/w\") && !contains(qery, \";\")", "qery", "'qery'",
       "did you mean query?", "within(path, \"/w\") && !contains(query, \";\")"},
  };
  // Each row names a field absent from kTakes; the first three differ from a declared name by a
  // letter or by case. The help suggests that declared name, and for refund_limit it suggests
  // declaring it instead.
  expect_cases(Lint::UndeclaredField, cases);

  // Names in positions verification never evaluates.
  const std::string_view quiet[] = {
      "-pth",
      "query != upper(pth)",
      "query.pth",
      "contains(pth)",  // the count is checked before any argument is read
  };
  // None of these names is read by verification: unary minus, a call where a text is expected, a
  // field access, and a call rejected for its argument count all leave the name unevaluated.
  expect_quiet(Lint::UndeclaredField, quiet);
}

TEST(LintPreconditions, RawPathComparison) {
  // Several fixed forms are two pre-conditions joined by a comma, as a `pre:` list accepts. That
  // keeps the raw check while adding the normalized one beside it.
  const Case cases[] = {
      {"starts_with(path, \"/workspace/\")", "path",
       "starts_with() reads 'path' as the agent sent it: `..` segments, percent escapes such "
       "as %2e, repeated slashes and letter case slip past it ('/workspace/../etc/passwd' "
       "starts with '/workspace/')",
       "use `within(path, \"/workspace\")`: it holds only when the path stays inside in both "
       "readings",
       "within(path, \"/workspace\")"},
      {"!contains(path, \".ssh\")", "path", "contains() reads 'path' as the agent sent it",
       "test the normalized text as well: add `!contains(normalize_path(path), \".ssh\")` "
       "beside this check",
       "!contains(path, \".ssh\"), !contains(normalize_path(path), \".ssh\")"},
      {"!starts_with(path, \"/etc/\")", "path", "starts_with()",
       "test the normalized text as well: add `!starts_with(normalize_path(path), \"/etc/\")` "
       "beside this check",
       "!starts_with(path, \"/etc/\") && !starts_with(normalize_path(path), \"/etc/\")"},
      {"!matches(path, \"(^|/)\\\\.git(/|$)\")", "path", "matches()", "",
       "!matches(path, \"(^|/)\\\\.git(/|$)\"), !matches(normalize_path(path), "
       "\"(^|/)\\\\.git(/|$)\")"},
      {"path != \"/workspace/.ENV\"", "path", "`!=` reads 'path' as the agent sent it",
       "compare the normalized text: `normalize_path(path) != \"/workspace/.env\"`",
       "normalize_path(path) != \"/workspace/.env\""},
      {"!(path == \"/etc/passwd\")", "path", "`==` reads 'path'", "",
       "!(normalize_path(path) == \"/etc/passwd\")"},
      // Any letter case of a path field's name.
      {"!ends_with(File, \".pem\")", "File", "ends_with() reads 'File'",
       "test the normalized text as well: add `!ends_with(normalize_path(File), \".pem\")` "
       "beside this check",
       "!ends_with(normalize_path(File), \".pem\")"},
      {"contains(path, \"/workspace/\")", "path", "contains()",
       "test the normalized text instead: `contains(normalize_path(path), \"/workspace/\")`",
       "within(path, \"/workspace\")"},
      {"matches(path, \"^/workspace/[^/]+$\")", "path", "matches()",
       "for a directory use `within(path, \"/dir\")`; otherwise match `normalize_path(path)`, "
       "which is absolute and lower-case",
       "within(path, \"/workspace\")"},
      // Upper-case letters never occur in the normalized text.
      {"!contains(path, \"/.SSH/\")", "path", "",
       "test the normalized text as well: add `!contains(normalize_path(path), \"/.ssh/\")` "
       "beside this check",
       "!contains(path, \"/.SSH/\"), !contains(normalize_path(path), \"/.ssh/\")"},
  };
  // In every row the finding points at the path field's name, not at the call. So the column is
  // that of the first "path" or "File" in the text.
  expect_cases(Lint::RawPathComparison, cases);

  // Checks that must see the text as sent, checks against an exact value or suffix,
  // already-normalized texts, within(), and a non-path field must not be reported.
  const std::string_view quiet[] = {
      "length(path) > 0 && length(path) <= 4096",
      "within(path, \"/workspace\") || within(path, \"/tmp\")",
      "normalize_path(path) != \"/workspace\"",
      "starts_with(normalize_path(path), \"/workspace/\")",
      // Looking for escapes or `..` must read the text as sent.
      "!contains(path, \"%\")",
      "!contains(path, \"..\")",
      "!matches(path, \"%[0-9a-fA-F]{2}\")",
      "!matches(path, \"(^|/)\\\\.\\\\.(/|$)\")",
      "path != \"\"",
      // Nothing slips past an exact allow-list or a required suffix.
      "path == \"/workspace/README.md\"",
      "!(path != \"/workspace/README.md\")",
      "ends_with(File, \".md\")",
      "starts_with(query, \"/workspace/\")",  // not a path field
  };
  // The last quiet row passes because only path-named fields are treated as paths: query with the
  // same prefix check draws nothing.
  expect_quiet(Lint::RawPathComparison, quiet);
}

TEST(LintPreconditions, SlowPattern) {
  // The weights in these rows are the sums of the repetition upper bounds: {1,250} gives 250, two
  // {0,150} give 300, {201} gives 201. Since "x{200}" and the two {0,100} (200) stay quiet, the
  // reporting threshold lies above 200.
  const Case cases[] = {
      {"matches(query, \"^[a-z]{1,250}$\")", "\"^",
       "this pattern's repetition weight is 250, near the limit of 300: when RE2 outgrows "
       "its DFA memory it simulates the pattern, which may cost up to about 1.7 µs per byte",
       "write `+` or `*` where the count does not matter (`{1,250}` as `+`), and bound the "
       "length with `length(query) <= N`",
       "matches(query, \"^[a-z]+$\") && length(query) <= 250"},
      {"!matches(query, \".{0,150}x.{0,150}y\")", "\".", "weight is 300", "",
       "!matches(query, \".*x.*y\")"},
      {"matches(query, \"x{201}\")", "\"x", "weight is 201", "", "matches(query, \"x{200}\")"},
  };
  // Each row points at the opening quote of the pattern literal, since the weight belongs to the
  // whole pattern.
  expect_cases(Lint::SlowPattern, cases);

  const std::string_view quiet[] = {
      "!matches(query, \".{0,100}x.{0,100}y\")",  // 200: two thirds of the limit
      "!matches(query, \".{0,900}x.{0,900}y\")",  // refused: fails instead
      "matches(query, \"^[a-z]+$\")",
  };
  // The 1800 pattern draws FailingPrecondition rather than SlowPattern, so the two lints do not
  // report the same pattern twice.
  expect_quiet(Lint::SlowPattern, quiet);
}

// What agents' policies commonly say draws nothing.
TEST(LintPreconditions, NaturalPoliciesAreClean) {
  // Six intents with typical limits, allow-lists, patterns and path checks. They must compile and
  // draw none of the six lints.
  constexpr std::string_view kPolicy = R"(
module assistant {
  intent IssueRefund {
    takes: order_id: String, amount: i64, currency: String;
    effect: WRITE;
    pre: amount > 0, amount <= 500, currency == "EUR" || currency == "USD",
         matches(order_id, "^[A-Z]{2}-[0-9]{6}$");
  }
  intent RunQuery {
    takes: query: String;
    effect: READ;
    pre: matches(query, "^(?i)select "), !matches(query, ";"), length(query) <= 10000;
  }
  intent CreateEvent {
    takes: title: String, start: String, duration_min: i64, attendees: String;
    effect: WRITE;
    pre: length(title) > 0, length(title) <= 200,
         matches(start, "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}"),
         duration_min >= 15, duration_min <= 480, !contains(attendees, "@external.example");
  }
  intent SshRun {
    takes: host: String, command: String;
    effect: EXECUTE;
    pre: host == "build01.internal", length(command) > 0, !matches(command, "[;&|`$<>]");
  }
  intent ReadFile {
    takes: path: String;
    effect: READ;
    pre: length(path) > 0, within(path, "/workspace") || within(path, "/tmp"),
         !contains(path, "%"), !ends_with(normalize_path(path), ".pem"),
         normalize_path(path) != "/workspace";
  }
  intent SendMail {
    takes: to: String, dry_run: String;
    effect: NETWORK;
    pre: dry_run == "true" || ends_with(to, "@example.com");
  }
}
)";
  std::vector<Finding> found;
  lint_pre(kPolicy, found);
  // One finding anywhere in the module fails this; shown lists all of them.
  EXPECT_TRUE(found.empty()) << shown(found);

  // The example policy is read from the directory named by ORDEL_EXAMPLES_DIR.
  std::ifstream file(std::string(ORDEL_EXAMPLES_DIR) + "/coding_agent.odl");
  // A missing file stops the test here, rather than linting an empty text.
  ASSERT_TRUE(file.is_open());
  std::stringstream example;
  // rdbuf copies the whole file, newlines included, so line numbers in any finding match the file.
  example << file.rdbuf();
  std::vector<Finding> example_found;
  lint_pre(example.str(), example_found);
  EXPECT_TRUE(example_found.empty()) << shown(example_found);
}

TEST(LintPreconditions, FindingsOnLaterLinesAndSilenced) {
  constexpr std::string_view kPolicy = R"(module m {
  intent T {
    takes: query: String;
    effect: READ;
    // ordel-allow: constant-precondition
    pre: false,
         start_with(query, "x"),
         length(query) > 0 && quer; // ordel-allow: field-truthiness
  }
})";
  std::vector<Finding> found;
  lint_pre(kPolicy, found);
  // Three problems are unsilenced but `quer` draws only UndeclaredField, so two findings remain.
  // They are ordered by line.
  ASSERT_EQ(found.size(), 2u) << shown(found);
  EXPECT_EQ(found[0].lint, Lint::FailingPrecondition);
  EXPECT_EQ(found[0].span.line, 7u);
  EXPECT_EQ(found[0].span.col, 10u);
  EXPECT_EQ(found[1].lint, Lint::UndeclaredField);
  EXPECT_EQ(found[1].span.line, 8u);
  // Nine spaces plus "length(query) > 0 && " (21 characters) put `quer` at column 31.
  EXPECT_EQ(found[1].span.col, 31u);
  EXPECT_EQ(found[1].help, "did you mean query?");
}

// The walk recurses along the tree: the deepest trees the parser accepts
// are linted like any other.
TEST(LintPreconditions, DeepestTreesTheParserAccepts) {
  // 251 comparisons joined by 250 `&&`, 250 negations, and 250 nested parentheses test the lint
  // walk at the same depth in three tree shapes.
  std::string chain = "length(query) > 0";
  for (int i = 0; i < 250; ++i) chain += " && length(query) > 0";
  const std::string negations = std::string(250, '!') + "(dry_run == \"true\")";
  const std::string nested = std::string(250, '(') + "dry_run" + std::string(250, ')');
  for (const std::string& pre : {chain, negations, nested}) {
    std::vector<Finding> found;
    lint_pre(policy(pre), found);
    // Only the nested form draws a finding: the bare dry_run inside the parentheses is a
    // FieldTruthiness. Both other forms compare explicitly.
    EXPECT_EQ(found.size(), pre == nested ? 1u : 0u) << shown(found);
  }
}

// Each lint's page shows a mistaken policy (the first `odl` block), the
// finding it draws (the `text` block: message, then help), and the corrected
// policy (the second `odl` block), which draws nothing.
TEST(LintPreconditions, DocumentedExamples) {
  // Each lint's page is read from ORDEL_DOCS_DIR/lints/ under the name lint_name gives.
  for (const Lint lint : kPreconditionLints) {
    const std::string name(lint_name(lint));
    SCOPED_TRACE(name);
    std::ifstream file(std::string(ORDEL_DOCS_DIR) + "/lints/" + name + ".md");
    ASSERT_TRUE(file.is_open());
    std::vector<std::string> policies;
    std::vector<std::string> outputs;
    std::string line;
    std::string block;
    // Points at the vector the open fenced block belongs to; null means outside a block. Fences
    // with other languages are skipped together with their contents, because their closing "```"
    // arrives while this is null.
    std::vector<std::string>* into = nullptr;
    while (std::getline(file, line)) {
      if (into == nullptr && (line == "```odl" || line == "```text")) {
        into = line == "```odl" ? &policies : &outputs;
        block.clear();
      } else if (into != nullptr && line == "```") {
        into->push_back(block);
        into = nullptr;
      } else if (into != nullptr) {
        // Each collected line gets a trailing newline, so a text block reads exactly message,
        // newline, "help: " help, newline, as compared below.
        block += line + "\n";
      }
    }
    // Exactly two odl blocks and one text block are required: the mistaken and the corrected
    // policy, and the finding.
    ASSERT_EQ(policies.size(), 2u);
    ASSERT_EQ(outputs.size(), 1u);

    std::vector<Finding> mistaken;
    lint_pre(policies[0], mistaken);
    bool shown_finding = false;
    // Any finding of the page's lint may be the one shown; the mistaken policy may draw others
    // too.
    for (const Finding& finding : of_lint(mistaken, lint)) {
      shown_finding |= outputs[0] == finding.message + "\nhelp: " + finding.help + "\n";
    }
    EXPECT_TRUE(shown_finding) << outputs[0] << shown(mistaken);

    std::vector<Finding> corrected;
    lint_pre(policies[1], corrected);
    EXPECT_TRUE(corrected.empty()) << shown(corrected);
  }
}

// Where a lint says what verification does with every request, verification
// does that with each plausible request.
TEST(LintPreconditions, PredictionsMatchVerification) {
  // These are the rows of the ConstantPrecondition and FailingPrecondition tables whose findings
  // state what verification does with every request.
  const std::string_view pres[] = {
      "\"starts_with(path, /w)\"",
      "length(content) - 1048576",
      "dry_run == \"yes\" || true",
      "amount <= 500 || true",
      "true",
      "false",
      "amount <= 500 && false",
      "!\"x\"",
      "-dry_run",
      "normalize_path(path)",
      "length(query) == 0",
      "length(query) != 3",
      "contains(query, \"drop\") == false",
      "amount == -1",
      "2 < 1",
      "start_with(path, \"/workspace/\")",
      "!contains(query)",
      "normalize_path(path, \"/\") != \"/\"",
      "matches(query, \"^(?!drop)\")",
      "!matches(query, \".{0,900}x.{0,900}y\")",
      "timeout_s <= \"600\"",
      "amount > -5",
      "length(content) + 1 > 3",
      "lenght(query) <= 100",
      "false && start_with(path, \"/w\")",
  };
  // Three requests give every field of T a value, as text. They include a negative amount, "False"
  // for dry_run, and empty content and host, so a prediction must hold beyond the obvious values.
  const std::vector<std::vector<FieldPair>> requests = {
      {{"path", "/workspace/a.txt"}, {"File", "/workspace/b.py"}, {"content", "hello"},
       {"timeout_s", "30"}, {"dry_run", "true"}, {"amount", "10"}, {"query", "select 1"},
       {"host", "build01"}},
      {{"path", "/tmp/x"}, {"File", "notes.md"}, {"content", ""}, {"timeout_s", "600"},
       {"dry_run", "false"}, {"amount", "500"}, {"query", "drop"}, {"host", "a"}},
      {{"path", "/workspace/src/main.py"}, {"File", "/tmp/y"}, {"content", "x"},
       {"timeout_s", "-1"}, {"dry_run", "False"}, {"amount", "-7"}, {"query", "abc"},
       {"host", ""}},
  };
  // The opening quote is part of the head, so the search finds the quoted reason rather than a
  // bare mention of it.
  constexpr std::string_view kErrorHead = "\"Pre-condition evaluation error: ";
  for (const std::string_view pre : pres) {
    SCOPED_TRACE(pre);
    const std::string source = policy(pre);
    std::vector<Finding> found;
    lint_pre(source, found);
    std::vector<Finding> predictions = of_lint(found, Lint::FailingPrecondition);
    for (const Finding& f : of_lint(found, Lint::ConstantPrecondition)) predictions.push_back(f);
    // Each pre-condition must draw exactly one predicting finding in total. A pre-condition that
    // draws both lints would make the predicted verdict ambiguous.
    ASSERT_EQ(predictions.size(), 1u) << shown(found);
    const Finding& prediction = predictions[0];

    // The verdict the message states: allowed, or denied with this reason.
    bool allowed = false;
    std::string reason;
    if (prediction.lint == Lint::FailingPrecondition) {
      const std::size_t head = prediction.message.find(kErrorHead);
      ASSERT_NE(head, std::string::npos) << shown(prediction);
      ASSERT_TRUE(prediction.message.ends_with("\"")) << shown(prediction);
      // head + 1 skips the opening quote, and pop_back drops the closing one checked just above.
      // For start_with this leaves "Pre-condition evaluation error: Unknown function 'start_with'
      // in pre-condition".
      reason = prediction.message.substr(head + 1);
      reason.pop_back();
    } else if (prediction.message.find("always false") != std::string::npos) {
      reason = "Pre-condition failed for intent 'T'";
      // Unlike the table, which matched only "always false" in some rows, this requires the full
      // quoted denial reason in the message.
      EXPECT_NE(prediction.message.find("\"" + reason + "\""), std::string::npos);
    } else {
      // "never false" is treated as allowed because it denies only requests whose fields cannot be
      // read, and all three requests here have readable fields.
      ASSERT_TRUE(prediction.message.find("always true") != std::string::npos ||
                  prediction.message.find("never false") != std::string::npos)
          << shown(prediction);
      allowed = true;
    }

    // The engine compiles the same source the linter saw, so both judge the identical
    // pre-condition.
    auto engine = Engine::from_source(source);
    ASSERT_OK(engine);
    for (const auto& request : requests) {
      auto verdict = engine->verify("T", request);
      ASSERT_OK(verdict);
      // The engine's reason is printed on a mismatch, to show why a request was denied.
      EXPECT_EQ(verdict->allowed, allowed) << verdict->reason.value_or("");
      if (!allowed) {
        // The reason is compared only for denials; an allowed verdict's reason is not checked.
        EXPECT_EQ(verdict->reason.value_or(""), reason);
      }
    }
  }
}

}  // namespace
}  // namespace ordel
