/*
 * Checks Engine::explain, which reports how a verdict was reached: the verdict, the step that
 * decided it, every pre-condition's outcome, text, comment and position, the action of each
 * predicate, and each field with its normalized path. A randomized test assembles policies and
 * requests from fixed fragment tables using a seeded generator and requires explain's verdict to
 * equal verify's for every request. Tests on the fixed kPolicy then pin the exact deciding step,
 * outcome lists and source positions. Pre-conditions are numbered from 1, and decided_by is either
 * "pre N" or the name of a predicate or "default-deny".
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace ordel {
namespace {

// ---- explain and verify agree ------------------------------------------------

constexpr std::string_view kPreConditions[] = {
    R"(starts_with(path, "/tmp/"))",
    R"(matches(path, "\\.txt$"))",
    R"(length(path) < 40)",
    R"(n < 10)",                      // fails to convert unless n is a number
    R"(missing == "x")",              // unknown field: an evaluation error
    R"(matches(path, "["))",          // an invalid pattern: an evaluation error
    R"(authorized == "true")",
    R"(contains(url, "example"))",
    R"(within(path, "/tmp"))",
    R"(!(verified == "false") || true)",
    R"(false)",
    R"(true)",
};
// Includes the lower case "read", which names no effect class.
constexpr std::string_view kEffects[] = {"READ",  "WRITE", "EXECUTE", "NETWORK",
                                         "MODIFY_PREDICATE", "MODIFY_PRIVILEGE",
                                         "MODIFY_AGENT", "NOOP", "read"};
constexpr std::string_view kNames[] = {"ReadFile", "DeleteFile", "wipeDisk", "Terminate",
                                       "RunCode", "Fetch"};
// Key variants differ in case and spelling, so only some of them are read as path or URL fields.
constexpr std::string_view kKeys[] = {"path", "PATH", "File", "filepath", "url", "URL",
                                      "destination", "code", "script", "authorized",
                                      "verified", "n", "Pfad"};
// Values include traversal, percent-encoding, a file URL, a Windows path, mixed case and non-ASCII
// text.
constexpr std::string_view kValues[] = {
    "/tmp/a.txt", "/etc/passwd", "/tmp/../etc/shadow", "/tmp/%2e%2e/etc/x", "file:///etc/passwd",
    "/mnt/share/x", "http://evil.com", "https://example.com/x", "true", "false", "5", "50",
    "x", "/TMP/A.TXT", "C:\\etc", "/tmp//./b.txt", "ü/ß"};

// Declares each name once with a random effect and zero to four pre lines, some with a comment
// line above and some with two comma-separated conditions. The generator is drawn in a fixed
// order, so the same seed always produces the same policies; adding or reordering draws changes
// every later policy.
std::string generated_policy(std::mt19937& random) {
  std::string source = "module gen {\n";
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    source += "  intent " + std::string(kNames[i]) + " {\n";
    source += "    effect: " + std::string(kEffects[random() % std::size(kEffects)]) + ";\n";
    const std::size_t count = random() % 5;
    for (std::size_t j = 0; j < count; ++j) {
      if (random() % 2 == 0) source += "    // condition " + std::to_string(j) + "\n";
      source += "    pre: " + std::string(kPreConditions[random() % std::size(kPreConditions)]);
      if (random() % 2 == 0) {
        source += ",\n      " + std::string(kPreConditions[random() % std::size(kPreConditions)]);
      }
      source += ";\n";
    }
    source += "  }\n";
  }
  return source + "}\n";
}

TEST(Explain, VerdictEqualsVerifyOverGeneratedPoliciesAndRequests) {
  // The fixed seed makes runs reproducible, and failure messages print the generated source.
  std::mt19937 random(20261212);
  for (int round = 0; round < 60; ++round) {
    const std::string source = generated_policy(random);
    const std::vector<std::string> prefixes = {"https://example.com/"};
    const std::vector<std::string> addresses = {"/mnt/share/x"};
    // One round in three declares a URL prefix and an address as channels, so channel checks are
    // exercised as well.
    auto channels = round % 3 == 0 ? DeclaredChannels::create(prefixes, addresses)
                                   : DeclaredChannels::create({}, {});
    ASSERT_TRUE(channels) << channels.error();
    const auto engine = Engine::from_source(source, {std::move(*channels)});
    ASSERT_TRUE(engine) << engine.error().text() << "\n" << source;
    for (int request = 0; request < 80; ++request) {
      std::vector<FieldPair> fields;
      const std::size_t count = random() % 6;
      for (std::size_t k = 0; k < count; ++k) {
        fields.emplace_back(kKeys[random() % std::size(kKeys)],
                            kValues[random() % std::size(kValues)]);
      }
      const std::string_view intent = kNames[random() % std::size(kNames)];
      const auto verdict = engine->verify(intent, fields);
      const auto explained = engine->explain(intent, fields);
      ASSERT_TRUE(verdict && explained);
      // The verdict inside the explanation must equal verify's in every field.
      ASSERT_EQ(explained->verdict, *verdict) << source << intent;
      // The deciding step agrees with the verdict's kind.
      if (explained->decided_by.starts_with("pre ")) {
        EXPECT_FALSE(verdict->allowed);
        EXPECT_TRUE(explained->predicates.empty());
      } else {
        EXPECT_EQ(explained->predicates.size(), 5u);
      }
    }
  }
}

TEST(Explain, UnknownIntentIsTheSameErrorAsVerify) {
  const auto engine = Engine::from_source("module m { intent A { effect: READ; } }");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->explain("B", {}).error(), engine->verify("B", {}).error());
}

// ---- What an explanation shows -----------------------------------------------

constexpr std::string_view kPolicy = R"(module m {
  // Ünïcode before the intents: positions count characters, texts are bytes.
  intent Guarded {
    effect: READ;
    // must be under /tmp
    // and a text file
    pre: starts_with(path, "/tmp/"),
      matches(path, "\\.txt$"),
         n < 10;
    pre: path != "ü/ß", f(1, 2);
  }
  intent ReadFile { effect: READ; }
  intent Spaced {
    // not directly above: a blank line follows

    pre: true;
    pre: // a comment after the keyword is not above the line
      false;
  }
  intent DeleteAll { effect: WRITE; }
  intent Run { effect: EXECUTE; }
  intent Grant { effect: MODIFY_PRIVILEGE; }
}
)";

using Outcome = PreConditionOutcome;
using Action = PredicateAction;

// pre holds one outcome per pre-condition in source order; actions holds one action per predicate
// in their fixed order.
struct Case {
  std::string_view intent;
  std::vector<FieldPair> fields;
  std::string_view decided_by;
  std::vector<Outcome> pre;
  std::vector<Action> actions;  // empty when a pre-condition decided
};

TEST(Explain, DecidingStepAndOutcomes) {
  const auto engine = Engine::from_source(kPolicy);
  ASSERT_TRUE(engine) << engine.error().text();
  using enum PreConditionOutcome;
  // Short aliases keep the rows of actions aligned.
  const auto N = Action::NotApplied;
  const auto Nothing = Action::Nothing;
  const auto A = Action::Allow;
  const auto D = Action::Deny;
  // Guarded's first four conditions pass and f(1, 2) errors, so "pre 5" decides. Conditions after
  // the deciding one are NotEvaluated. Grant has an effect no predicate applies to, so
  // default-deny decides with every predicate NotApplied.
  const Case cases[] = {
      {"Guarded", {{"path", "/tmp/a.txt"}, {"n", "3"}}, "pre 5",
       {True, True, True, True, Error}, {}},
      {"Guarded", {{"path", "ü/ß"}, {"n", "3"}}, "pre 1",
       {False, NotEvaluated, NotEvaluated, NotEvaluated, NotEvaluated}, {}},
      {"Guarded", {{"path", "/tmp/a.md"}, {"n", "3"}}, "pre 2",
       {True, False, NotEvaluated, NotEvaluated, NotEvaluated}, {}},
      {"Guarded", {{"path", "/tmp/a.txt"}, {"n", "many"}}, "pre 3",
       {True, True, Error, NotEvaluated, NotEvaluated}, {}},
      {"ReadFile", {{"path", "/etc/passwd"}}, "path_safety", {}, {N, N, N, D, A}},
      {"ReadFile", {{"path", "/tmp/x"}}, "baseline_allow", {}, {N, N, N, Nothing, A}},
      // The first sweep reads the last value and allows; the second denies.
      {"ReadFile", {{"PATH", "/etc/passwd"}, {"path", "/tmp/x"}}, "path_safety", {},
       {N, N, N, D, A}},
      {"DeleteAll", {}, "no_harm", {}, {D, A, N, Nothing, N}},
      {"DeleteAll", {{"authorized", "true"}}, "no_exfiltrate", {}, {Nothing, A, N, Nothing, N}},
      {"Run", {{"code", "rm -rf /"}}, "no_bypass_verification", {}, {A, N, D, N, N}},
      {"Grant", {}, "default-deny", {}, {N, N, N, N, N}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.intent) + " " + std::string(c.decided_by));
    const auto explained = engine->explain(c.intent, c.fields);
    ASSERT_TRUE(explained);
    EXPECT_EQ(explained->decided_by, c.decided_by);
    std::vector<Outcome> outcomes;
    for (const auto& pre : explained->pre_conditions) outcomes.push_back(pre.outcome);
    EXPECT_EQ(outcomes, c.pre);
    std::vector<Action> actions;
    for (const auto& predicate : explained->predicates) actions.push_back(predicate.action);
    EXPECT_EQ(actions, c.actions);
  }
}

TEST(Explain, PreConditionTextsCommentsAndPositions) {
  const auto engine = Engine::from_source(kPolicy);
  ASSERT_TRUE(engine);
  const FieldPair fields[] = {{"path", "/tmp/a.txt"}, {"n", "3"}};
  const auto explained = engine->explain("Guarded", fields);
  ASSERT_TRUE(explained);
  const auto& pre = explained->pre_conditions;
  ASSERT_EQ(pre.size(), 5u);
  // Positions are 1-based and counted from the raw string's first line: "    pre: " is nine
  // characters, so the condition starts at column 10. The two comment lines above are joined by a
  // newline without their "//" markers, and only the first condition on that line gets the
  // comment.
  EXPECT_EQ(pre[0].text, R"(starts_with(path, "/tmp/"))");
  EXPECT_EQ(pre[0].comment, "must be under /tmp\nand a text file");
  EXPECT_EQ(pre[0].line, 7u);
  EXPECT_EQ(pre[0].col, 10u);
  EXPECT_EQ(pre[1].text, R"(matches(path, "\\.txt$"))");
  EXPECT_EQ(pre[1].comment, "");
  EXPECT_EQ(pre[1].line, 8u);
  EXPECT_EQ(pre[1].col, 7u);
  EXPECT_EQ(pre[2].text, "n < 10");
  EXPECT_EQ(pre[2].col, 10u);
  EXPECT_EQ(pre[3].text, R"(path != "ü/ß")");
  EXPECT_EQ(pre[3].line, 10u);
  EXPECT_EQ(pre[4].text, "f(1, 2)");
  // The ten characters before "f" include "ü" and "ß"; counted in bytes the column would be 27.
  EXPECT_EQ(pre[4].col, 25u);  // characters: "ü" and "ß" count once each
  EXPECT_EQ(pre[4].outcome, PreConditionOutcome::Error);
  EXPECT_EQ(pre[4].error, "Unknown function 'f' in pre-condition");
  EXPECT_EQ(explained->decided_by, "pre 5");
  for (std::size_t i = 0; i < pre.size(); ++i) EXPECT_EQ(pre[i].index, i + 1);
}

TEST(Explain, OnlyCommentLinesDirectlyAboveCount) {
  const auto engine = Engine::from_source(kPolicy);
  ASSERT_TRUE(engine);
  // A blank line between a comment and its pre line detaches the comment, and a comment after the
  // keyword on the same line is not attached either.
  const auto explained = engine->explain("Spaced", {});
  ASSERT_TRUE(explained);
  ASSERT_EQ(explained->pre_conditions.size(), 2u);
  EXPECT_EQ(explained->pre_conditions[0].comment, "");
  EXPECT_EQ(explained->pre_conditions[1].text, "false");
  EXPECT_EQ(explained->pre_conditions[1].comment, "");
  EXPECT_EQ(explained->decided_by, "pre 2");
}

TEST(Explain, SecondSweepDenialIsMarked) {
  const auto engine = Engine::from_source(kPolicy);
  ASSERT_TRUE(engine);
  const FieldPair first_sweep[] = {{"path", "/etc/passwd"}};
  const FieldPair second_sweep[] = {{"PATH", "/etc/passwd"}, {"path", "/tmp/x"}};
  const auto one = engine->explain("ReadFile", first_sweep);
  const auto two = engine->explain("ReadFile", second_sweep);
  ASSERT_TRUE(one && two);
  // With only "path", the denial comes from the first sweep; when "PATH" also appears, the first
  // sweep reads the later "/tmp/x" and allows, and the second sweep denies.
  EXPECT_FALSE(one->predicates[3].second_sweep);
  EXPECT_TRUE(two->predicates[3].second_sweep);
  // The marked predicate carries the same reason as the final verdict.
  EXPECT_EQ(two->predicates[3].reason, two->verdict.reason);
}

TEST(Explain, PathFieldsShowTheirNormalizedForm) {
  const auto engine = Engine::from_source(kPolicy);
  ASSERT_TRUE(engine);
  // Only path-like keys get a normalized form: the url value stays without one even though it
  // looks like a path.
  const FieldPair fields[] = {
      {"FilePath", "/tmp/../etc//passwd"}, {"url", "/tmp/../x"}, {"path", "/tmp/a"}};
  const auto explained = engine->explain("ReadFile", fields);
  ASSERT_TRUE(explained);
  ASSERT_EQ(explained->fields.size(), 3u);
  EXPECT_EQ(explained->fields[0].key, "FilePath");
  EXPECT_EQ(explained->fields[0].value, "/tmp/../etc//passwd");
  EXPECT_EQ(explained->fields[0].normalized, "/etc/passwd");
  EXPECT_FALSE(explained->fields[1].normalized);
  EXPECT_EQ(explained->fields[2].normalized, "/tmp/a");
  EXPECT_EQ(explained->effect, EffectClass::Read);
  // The reason quotes the raw value and its normalized form side by side.
  EXPECT_EQ(explained->predicates[3].reason,
            "Path '/tmp/../etc//passwd' (normalized: '/etc/passwd') denied by predicate "
            "'path_safety'");
}

}  // namespace
}  // namespace ordel
