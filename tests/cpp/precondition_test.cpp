// Pre-conditions evaluated through a whole engine: each row declares a Read
// intent with one pre-condition and verifies it against a set of fields.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "parser/parser.h"
#include "support/result_assert.h"

namespace ordel {
namespace {

constexpr std::string_view kAllowed = "allowed";
constexpr std::string_view kFailed = "Pre-condition failed for intent 'T'";

struct Case {
  std::string_view pre;
  std::vector<FieldPair> fields;
  std::string_view want;  // kAllowed, kFailed, or the evaluation error message
};

std::string outcome(std::string_view pre, const std::vector<FieldPair>& fields) {
  const std::string source = "module m { intent T { effect: READ; pre: " + std::string(pre) + "; } }";
  auto engine = Engine::from_source(source);
  if (!engine) {
    return "compile error: " + engine.error().text();
  }
  auto verdict = engine->verify("T", fields);
  if (!verdict) {
    return "verify error: " + verdict.error().text();
  }
  if (verdict->allowed) {
    return std::string(kAllowed);
  }
  if (!verdict->reason.has_value()) {
    return "denied without a reason";
  }
  if (*verdict->reason == kFailed) {
    EXPECT_EQ(verdict->guidance, "One or more pre-conditions were not satisfied");
    return std::string(kFailed);
  }
  constexpr std::string_view kErrorPrefix = "Pre-condition evaluation error: ";
  EXPECT_TRUE(verdict->reason->view().starts_with(kErrorPrefix)) << *verdict->reason;
  EXPECT_EQ(verdict->guidance, "Pre-condition could not be evaluated");
  EXPECT_EQ(verdict->category, VerdictCategory::ConscienceCore);
  return std::string(verdict->reason->view().substr(kErrorPrefix.size()));
}

void run(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pre);
    EXPECT_EQ(outcome(c.pre, c.fields), c.want);
  }
}

TEST(Precondition, BooleanPositions) {
  const Case cases[] = {
      {"flag", {{"flag", "true"}}, kAllowed},
      {"flag", {{"flag", "false"}}, kFailed},
      {"flag", {{"flag", "False"}}, kAllowed},
      {"flag", {{"flag", "FALSE"}}, kAllowed},
      {"flag", {{"flag", "0"}}, kAllowed},
      {"flag", {{"flag", ""}}, kAllowed},
      {"!flag", {{"flag", "false"}}, kAllowed},
      {"flag", {}, "Unknown field 'flag' in pre-condition"},
      {"true", {}, kAllowed},
      {"false", {}, kFailed},
      // Kinds that simply count as true; nothing inside is evaluated.
      {"x + 1", {}, kAllowed},
      {"-x", {}, kAllowed},
      {"0", {}, kAllowed},
      {"\"false\"", {}, kAllowed},
      {"a.b", {}, kAllowed},
      {"[missing]", {}, kAllowed},
      {"Color.Red", {}, kAllowed},
      {"x |> f", {}, kAllowed},
      // No short-circuit: both operands are always evaluated.
      {"false && missing_field", {}, "Unknown field 'missing_field' in pre-condition"},
      {"true || missing_field", {}, "Unknown field 'missing_field' in pre-condition"},
      {"missing_a && missing_b", {}, "Unknown field 'missing_a' in pre-condition"},
      {"a && b", {{"a", "true"}, {"b", "false"}}, kFailed},
      {"a || b", {{"a", "false"}, {"b", "x"}}, kAllowed},
  };
  run(cases);
}

TEST(Precondition, Comparisons) {
  const Case cases[] = {
      {"amount > 100", {{"amount", "150"}}, kAllowed},
      {"amount > 100", {{"amount", "+150"}}, kAllowed},
      {"amount > 100", {{"amount", "-150"}}, kFailed},
      {"amount > 100", {{"amount", " 150"}}, "Cannot convert ' 150' to number"},
      {"amount > 100", {{"amount", "1e3"}}, "Cannot convert '1e3' to number"},
      {"amount > 100", {{"amount", "12.5"}}, "Cannot convert '12.5' to number"},
      {"amount > 100", {{"amount", "+-5"}}, "Cannot convert '+-5' to number"},
      {"amount > 100", {{"amount", "+"}}, "Cannot convert '+' to number"},
      {"amount > 100", {{"amount", ""}}, "Cannot convert '' to number"},
      {"amount < 0", {{"amount", "-9223372036854775808"}}, kAllowed},
      {"amount > 0", {{"amount", "9223372036854775808"}},
       "Cannot convert '9223372036854775808' to number"},
      {"count == 5", {{"count", "05"}}, kFailed},
      {"count == 5", {{"count", "5"}}, kAllowed},
      {"count != 5", {{"count", "05"}}, kAllowed},
      {"2 < 2.5", {}, kFailed},
      {"1 < 2.5", {}, kAllowed},
      {"1 <= 99999999999999999999.0", {}, kAllowed},
      {"x == 1.0", {{"x", "1"}}, kAllowed},
      {"x == true", {{"x", "true"}}, kAllowed},
      // Expressions other than literals and fields compare as their debug text.
      {"f(x) == f(x)", {}, kAllowed},
      {"a.b == \"FieldAccess(Ident(\\\"a\\\"), \\\"b\\\")\"", {}, kAllowed},
      {"length(name) > 3", {{"name", "\xC3\xA9\xC3\xA9\xC3\xA9"}}, kAllowed},
      {"length(name) == 6", {{"name", "\xC3\xA9\xC3\xA9\xC3\xA9"}}, kFailed},
      {"length(x) + 1 > 3", {{"x", "abc"}},
       "Cannot evaluate Binary(Call(\"length\", [Ident(\"x\")]), Add, IntLiteral(1)) to number"},
      {"length(a, b) > 1", {}, "length() requires exactly 1 argument"},
      {"upper(x) > 1", {}, "Cannot evaluate Call(\"upper\", [Ident(\"x\")]) to number"},
      {"n >= 1", {}, "Unknown field 'n' in pre-condition"},
  };
  run(cases);
}

TEST(Precondition, BuiltinFunctions) {
  const Case cases[] = {
      {"length(s)", {{"s", "x"}}, kAllowed},
      {"length(s)", {{"s", ""}}, kFailed},
      {"contains(s, \"ab\")", {{"s", "xaby"}}, kAllowed},
      {"contains(s, \"\")", {{"s", ""}}, kAllowed},
      {"contains(s, \"ba\")", {{"s", "xaby"}}, kFailed},
      {"starts_with(s, \"/tmp/\")", {{"s", "/tmp/x"}}, kAllowed},
      {"starts_with(s, \"/tmp/\")", {{"s", "/tmpx"}}, kFailed},
      {"ends_with(s, \".txt\")", {{"s", "a.txt"}}, kAllowed},
      {"matches(s, \"ab\")", {{"s", "xaby"}}, kAllowed},
      {"matches(s, \"^ab\")", {{"s", "xaby"}}, kFailed},
      {"matches(s, p)", {{"s", "xaby"}, {"p", "b.$"}}, kAllowed},
      {"matches(s, \"^\\\\p{L}+$\")", {{"s", "\xC3\xA9t\xC3\xA9"}}, kAllowed},
      {"matches(s, \"(\")", {{"s", "x"}}, "Invalid regex pattern '(': missing ): ("},
      {"matches(s, p)", {{"s", "x"}, {"p", "("}}, "Invalid regex pattern '(': missing ): ("},
      {"matches(s, \"(a)\\\\1\")", {{"s", "aa"}},
       "Invalid regex pattern '(a)\\1': invalid escape sequence: \\1"},
      {"matches(s, \"(?=a)\")", {{"s", "a"}},
       "Invalid regex pattern '(?=a)': invalid perl operator: (?="},
      // The subject is evaluated before the pattern.
      {"matches(missing, \"(\")", {}, "Unknown field 'missing' in pre-condition"},
      {"upper(x)", {}, "Unknown function 'upper' in pre-condition"},
      {"contains(x)", {}, "contains() requires exactly 2 arguments"},
      {"starts_with(x)", {}, "starts_with() requires exactly 2 arguments"},
      {"ends_with(x, y, z)", {}, "ends_with() requires exactly 2 arguments"},
      {"matches()", {}, "matches() requires exactly 2 arguments"},
      {"length()", {}, "length() requires exactly 1 argument"},
      {"contains(f(x), \"Call\")", {}, kAllowed},
  };
  run(cases);
}

TEST(Precondition, HostileInputsStayLinear) {
  // A pattern that backtracking engines take exponential time on.
  const std::string subject(100000, 'a');
  const std::vector<FieldPair> fields = {{"s", subject}};
  EXPECT_EQ(outcome("matches(s, \"(a+)+$\")", fields), kAllowed);
  EXPECT_EQ(outcome("matches(s, \"(a|aa)*b\")", fields), kFailed);
}

TEST(Precondition, FirstFalseEndsVerification) {
  const Result<Engine> engine =
      Engine::from_source("module m { intent T { effect: READ; pre: a; pre: missing > 1; } }");
  ASSERT_OK(engine);
  const std::vector<FieldPair> fields = {{"a", "false"}};
  const Result<Verdict> verdict = engine->verify("T", fields);
  ASSERT_OK(verdict);
  EXPECT_EQ(verdict->reason, kFailed);
}

TEST(Precondition, PathBuiltins) {
  const Case cases[] = {
      {"within(path, \"/workspace\")", {{"path", "/workspace/src/a.py"}}, kAllowed},
      {"within(path, \"/workspace\")", {{"path", "/workspace/../etc/passwd"}}, kFailed},
      {"within(path, \"/workspace\")", {{"path", "/workspace/%2e%2e/etc/passwd"}}, kFailed},
      {"within(path, root)", {{"path", "/srv/data/x"}, {"root", "/srv/data"}}, kAllowed},
      {"!within(path, \"/workspace/.git\")", {{"path", "/workspace/.GIT/config"}}, kAllowed},
      // normalize_path gives its text wherever a text is expected.
      {"normalize_path(p) == \"/srv/data\"", {{"p", "/tmp/%2E%2E/SRV//data/"}}, kAllowed},
      {"!contains(normalize_path(path), \"/.ssh/\")", {{"path", "/home/a/%2essh/id_rsa"}},
       kFailed},
      {"!ends_with(normalize_path(path), \".key\")", {{"path", "/w/a.KEY"}}, kFailed},
      {"normalize_path(normalize_path(path)) == normalize_path(path)", {{"path", "a/../B"}},
       kAllowed},
      {"length(normalize_path(path)) < 3", {{"path", "x"}}, kAllowed},
      // As a condition it is a text, and no normalized path is "false".
      {"normalize_path(path)", {{"path", "false"}}, kAllowed},
      // Arity before arguments, as for every built-in.
      {"within(missing)", {}, "within() requires exactly 2 arguments"},
      {"normalize_path()", {}, "normalize_path() requires exactly 1 argument"},
      {"normalize_path(a, b) == \"/\"", {}, "normalize_path() requires exactly 1 argument"},
      {"within(missing, \"/\")", {}, "Unknown field 'missing' in pre-condition"},
  };
  run(cases);
}

TEST(Precondition, OversizedPatternsAreRefused) {
  // Counted repetitions set how much work each byte of field can cost; past
  // the limit a pattern is refused like any invalid one, literal or not.
  const std::string too_large =
      "Invalid regex pattern '.{0,900}x.{0,900}y': bounded repetitions too large: their "
      "counts add up to 1800, more than the limit of 300";
  const Case cases[] = {
      {"matches(s, \".{0,900}x.{0,900}y\")", {{"s", "xy"}}, too_large},
      {"matches(s, p)", {{"s", "xy"}, {"p", ".{0,900}x.{0,900}y"}}, too_large},
      // Ordinary bounded repetitions stay well inside the limit.
      {"matches(s, \"x.{0,30}y\")", {{"s", "x--y"}}, kAllowed},
      {"matches(s, \"^[a-z0-9_]{1,64}$\")", {{"s", "build_42"}}, kAllowed},
  };
  run(cases);
}

TEST(Precondition, RepetitionWeight) {
  const struct {
    std::string_view pattern;
    std::uint64_t weight;
  } cases[] = {
      {"abc", 0},
      {"^/workspace/[^/]+$", 0},
      {"x.{0,30}y", 30},
      {".{0,100}x.{0,100}y", 200},
      {"a{2,}", 2},
      {"(ab){3}", 3},
      {"(a{0,30}){0,30}", 900},
      {"(a|b{20}){3}", 60},
      {"\\p{L}{1,64}", 64},
      {"[[:alpha:]]{10}", 10},
      {"(?i)a{4}", 4},
      // Braces that are not counted repetitions are literal text.
      {"[{]{5}", 5},
      {"a\\{5}", 0},
      {"x{,5}", 0},
      {"\\Q{0,900}\\E", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    ASSERT_TRUE(RE2(std::string(c.pattern), regex_options()).ok());
    EXPECT_EQ(repetition_weight(c.pattern), c.weight);
  }
}

TEST(Precondition, ContainsOnAdversarialFields) {
  // Both operands from fields: a search that compares the needle at every
  // position would take |s| x |t| steps here.
  const std::string haystack(1 << 20, 'a');
  std::string needle(100000, 'a');
  needle.back() = 'b';
  EXPECT_EQ(outcome("contains(s, t)", {{"s", haystack}, {"t", needle}}), kFailed);
  EXPECT_EQ(outcome("contains(s, t)", {{"s", haystack + needle}, {"t", needle}}), kAllowed);
}

}  // namespace
}  // namespace ordel

namespace ordel {
namespace {

// A compiled policy keeps its own copies of the pre-conditions, without the
// tree they were parsed in: each evaluates as the parsed expression (it
// renders the same), for every kind of expression a pre-condition can hold.
// A call on a field and a text is kept as its texts; any other expression
// as a tree with its positions.
TEST(Precondition, CompiledPolicyKeepsExactCopies) {
  const std::string source = R"(module m {
    enum Color { Red, Green }
    contract Report { @1: score: i64, }
    intent Other { takes: a: i64; }
    intent Check {
      takes: path: String, n: i64;
      pre: 1, 2.5, "a\"b\n", true, path, n + 2 * 3, -n, !(n > 1), length(path) < 40,
           n |> length, Report { score: 1 }.score, do Other { a: 1 }, [1, 2, n][0],
           query_conscience(path_safety { path: path }), declare_anomaly(path, { level: 2 }),
           collapse(n), resolve(n), Color.Red, Color.Green(n), starts_with(path, "/t\tmp"),
           !matches(path, "^/u"), matches(path, "^/t[a-z]+$");
    }
  })";
  const Result<Module> module = parse_source(source);
  ASSERT_OK(module);
  const Result<Policy> policy = compile_policy(source);
  ASSERT_OK(policy);
  const PolicyIntent* compiled = policy->find("Check");
  ASSERT_NE(compiled, nullptr);
  const auto& parsed = std::get<IntentDecl>(module->declarations[3].node);
  ASSERT_EQ(compiled->pre.size(), parsed.pre.size());
  for (std::size_t i = 0; i < parsed.pre.size(); ++i) {
    const PreCondition& kept = compiled->pre[i];
    PreConditionScratch scratch;
    EXPECT_EQ(debug_text(expression_of(kept, scratch)), debug_text(parsed.pre[i]))
        << "pre " << i + 1;
    if (kept.tree != nullptr) {
      EXPECT_EQ(kept.tree->span(), parsed.pre[i].span()) << "pre " << i + 1;
      EXPECT_NE(kept.tree->span().start, 0U);
    }
  }
  const std::size_t last = compiled->pre.size() - 1;
  EXPECT_EQ(compiled->pre[last - 2].tree, nullptr);
  EXPECT_EQ(compiled->pre[last].tree, nullptr);
  // The literal patterns were compiled against the kept texts, in a tree
  // and in a call kept as texts alike.
  const CompiledPatterns patterns = policy->patterns_of(*compiled);
  const auto& negated = std::get<Expr::Unary>(compiled->pre[last - 1].tree->node);
  const auto& inner = std::get<Expr::Call>(negated.operand->node);
  EXPECT_NE(patterns.find(std::get<Expr::StringLiteral>(inner.args[1].node).value), nullptr);
  EXPECT_NE(patterns.find(compiled->pre[last].text), nullptr);
  // A text equal to a pattern but kept elsewhere is not the pattern's.
  EXPECT_EQ(patterns.find(std::string("^/t[a-z]+$")), nullptr);
}

}  // namespace
}  // namespace ordel
