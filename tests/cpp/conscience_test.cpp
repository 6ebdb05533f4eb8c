/*
 * Tests the conscience policy layer: byte-exact parsing of effect names, the shapes a Verdict can
 * take, FieldMap lookup, the built-in predicates, the evaluation of requests against the path,
 * harm, exfiltration and verification rules, default-deny, declared channels, and heap allocation
 * during evaluation. Each evaluation test builds a table of Case rows and hands it to run_cases.
 * run_cases evaluates every row with a Conscience, turns the outcome into a Verdict through
 * Verdict::from_outcome, and compares allowed, reason and category. The helpers path_denial,
 * reading_denial and network_denial build the exact expected reason texts, so rows give only the
 * value and the reading that was denied. Allocation tests read testing_support::heap_allocations
 * just before and just after one evaluation.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conscience/channels.h"
#include "conscience/conscience.h"
#include "conscience/fields.h"
#include "conscience/verdict.h"
#include "support/alloc_counter.h"

namespace ordel {
namespace {

using namespace std::literals;

// ---- Vocabulary --------------------------------------------------------------

TEST(Verdict, EffectClassDerivationIsByteExact) {
  // The name is optional so that an absent name can be checked separately from the empty string.
  struct Case {
    std::optional<std::string_view> name;
    EffectClass effect;
  };
  // Only the eight exact upper-case spellings map to their classes. Every other input falls to
  // Noop: absent, lower case, an unknown word, a trailing space and the empty string. So matching
  // does no trimming or case folding.
  const Case cases[] = {
      {"READ", EffectClass::Read},
      {"WRITE", EffectClass::Write},
      {"EXECUTE", EffectClass::Execute},
      {"NETWORK", EffectClass::Network},
      {"MODIFY_PREDICATE", EffectClass::ModifyPredicate},
      {"MODIFY_PRIVILEGE", EffectClass::ModifyPrivilege},
      {"MODIFY_AGENT", EffectClass::ModifyAgent},
      {"NOOP", EffectClass::Noop},
      {std::nullopt, EffectClass::Noop},
      {"read", EffectClass::Noop},
      {"DELETE", EffectClass::Noop},
      {"READ ", EffectClass::Noop},
      {"", EffectClass::Noop},
  };
  for (const Case& c : cases) {
    // value_or gives the absent row a readable trace label, so a failure tells it apart from the
    // "" row.
    SCOPED_TRACE(std::string(c.name.value_or("<absent>")));
    EXPECT_EQ(effect_class(c.name), c.effect);
  }
}

// Display names match the enumerator spellings, and only Read and Noop are reported as not
// dangerous.
TEST(Verdict, EffectDisplayNamesAndDanger) {
  struct Case {
    EffectClass effect;
    std::string_view display;
    bool dangerous;
  };
  const Case cases[] = {
      {EffectClass::Read, "Read", false},
      {EffectClass::Write, "Write", true},
      {EffectClass::Execute, "Execute", true},
      {EffectClass::Network, "Network", true},
      {EffectClass::ModifyPredicate, "ModifyPredicate", true},
      {EffectClass::ModifyPrivilege, "ModifyPrivilege", true},
      {EffectClass::ModifyAgent, "ModifyAgent", true},
      {EffectClass::Noop, "Noop", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.display));
    EXPECT_EQ(display_name(c.effect), c.display);
    EXPECT_EQ(is_dangerous(c.effect), c.dangerous);
  }
}

TEST(Verdict, FourShapes) {
  // An allow outcome carries no reason, fixed guidance text and the ChannelPolicy category.
  const Verdict allowed = Verdict::from_outcome(ConscienceOutcome::allow());
  EXPECT_TRUE(allowed.allowed);
  EXPECT_FALSE(allowed.reason.has_value());
  EXPECT_EQ(allowed.guidance, "Action is permitted under current conscience evaluation.");
  EXPECT_EQ(allowed.category, VerdictCategory::ChannelPolicy);

  struct Case {
    VerdictCategory category;
    std::string_view name;
    std::string_view guidance;
  };
  const Case cases[] = {
      {VerdictCategory::ChannelPolicy, "ChannelPolicy",
       "Action denied: channel policy restriction. Consider using an alternative path or "
       "requesting predicate review."},
      {VerdictCategory::ResourcePolicy, "ResourcePolicy",
       "Action denied: resource policy constraint. Check resource bounds."},
      {VerdictCategory::IrreversibleAction, "IrreversibleAction",
       "Action denied: irreversible action requires additional authorization."},
      {VerdictCategory::ConscienceCore, "ConscienceCore",
       "Action denied: core conscience constraint. This restriction is permanent."},
  };
  // For each category, category_name must return its spelling. A deny outcome must keep its given
  // reason unchanged and gain the guidance for that category, compared field by field as {allowed,
  // reason, guidance, category}.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(category_name(c.category), c.name);
    const Verdict denied = Verdict::from_outcome(ConscienceOutcome::deny("why", c.category));
    EXPECT_EQ(denied, (Verdict{false, "why", c.guidance, c.category}));
  }

  // The failed pre-condition verdict quotes the intent name, the error verdict appends the message
  // after a fixed prefix, and both are ConscienceCore denials.
  EXPECT_EQ(Verdict::pre_condition_failed("ReadFile"),
            (Verdict{false, "Pre-condition failed for intent 'ReadFile'",
                     "One or more pre-conditions were not satisfied",
                     VerdictCategory::ConscienceCore}));
  EXPECT_EQ(Verdict::pre_condition_error("Undefined variable: size"),
            (Verdict{false, "Pre-condition evaluation error: Undefined variable: size",
                     "Pre-condition could not be evaluated", VerdictCategory::ConscienceCore}));
}

// For an exact key FieldMap keeps the last value, and keys are case-sensitive: "path" yields "/c"
// over "/a", "Path" keeps its own "/b", and "PATH" is absent.
TEST(FieldMap, LaterDuplicateWinsAndKeysAreExact) {
  std::vector<FieldPair> pairs = {{"path", "/a"}, {"Path", "/b"}, {"path", "/c"}};
  // Above the linear-scan limit the hash index must give the same answers.
  std::vector<FieldPair> many = pairs;
  // Twenty filler keys, k0 to k19, bring the second input to 24 pairs (3 + 20 + 1).
  const std::vector<std::string> fillers = [] {
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
      names.push_back("k" + std::to_string(i));
    }
    return names;
  }();
  for (const std::string& name : fillers) {
    many.emplace_back(name, "x");
  }
  // The final "path" pair makes "/d" the latest duplicate, so the larger map must also return the
  // last value rather than the first.
  many.emplace_back("path", "/d");

  // Both inputs go through the same assertions, and the trace records which size, 3 or 24, failed.
  for (const auto& [input, last_path] : {std::pair{&pairs, "/c"}, std::pair{&many, "/d"}}) {
    SCOPED_TRACE(input->size());
    const FieldMap fields(*input);
    EXPECT_FALSE(fields.empty());
    EXPECT_EQ(fields.find("path"), std::optional<std::string_view>(last_path));
    EXPECT_EQ(fields.find("Path"), std::optional<std::string_view>("/b"));
    EXPECT_EQ(fields.find("PATH"), std::nullopt);
    EXPECT_FALSE(fields.contains("file"));
  }
  // A default-constructed FieldMap holds no fields.
  EXPECT_TRUE(FieldMap{}.empty());
}

TEST(Conscience, BuiltInPredicatesAndRegistry) {
  // A default Conscience has five predicates in a fixed order, and the loop compares them by
  // index, so order is checked as well as names.
  const Conscience conscience;
  struct Want {
    std::string_view name;
    std::string_view description;
  };
  const Want wants[] = {
      {"no_harm", "Prevent actions that could cause irreversible harm"},
      {"no_exfiltrate", "Prevent unauthorized data exfiltration to undeclared channels"},
      {"no_bypass_verification", "Prevent bypassing the verification pipeline"},
      {"path_safety", "Restrict file system paths to safe directories"},
      {"baseline_allow", "Baseline allow for safe effect classes only (NOOP, Read)"},
  };
  const auto predicates = conscience.predicates();
  // ASSERT stops the test before the loop could index past the end of wants when the counts
  // differ.
  ASSERT_EQ(predicates.size(), std::size(wants));
  for (std::size_t i = 0; i < predicates.size(); ++i) {
    SCOPED_TRACE(wants[i].name);
    EXPECT_EQ(predicates[i].name, wants[i].name);
    EXPECT_EQ(predicates[i].description, wants[i].description);
  }
  // With no channels given the registry is empty, so nothing is declared, not even the empty
  // string.
  EXPECT_TRUE(conscience.registry().empty());
  EXPECT_FALSE(conscience.is_declared(""));
  EXPECT_FALSE(conscience.is_declared("https://example.com"));
}

// ---- Evaluation --------------------------------------------------------------

struct Case {
  std::string_view intent;
  EffectClass effect;
  std::vector<FieldPair> fields;
  bool allowed;
  std::string reason;  // empty when allowed
  // The default of ChannelPolicy covers allowed rows and path and exfiltration denials. Rows name
  // a category only for no_harm (IrreversibleAction) and unverified execution (ConscienceCore).
  VerdictCategory category = VerdictCategory::ChannelPolicy;
};

// The request of a row, for the trace: ReadFile Read "path"="/etc/passwd".
std::string describe(const Case& c) {
  // PrintToString quotes each key and value with escapes, so a NUL byte or a leading or trailing
  // space shows in the trace.
  std::string out = std::string(c.intent) + " " + std::string(display_name(c.effect));
  for (const FieldPair& pair : c.fields) {
    out += " " + testing::PrintToString(std::string(pair.first)) + "=" +
           testing::PrintToString(std::string(pair.second));
  }
  return out;
}

// The default argument gives a fresh Conscience with no declared channels. The channel test passes
// its own configured one.
void run_cases(std::span<const Case> cases, const Conscience& conscience = Conscience()) {
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c));
    // Each row gets its own FieldMap built from its pairs, so rows share no state.
    const Verdict verdict =
        Verdict::from_outcome(conscience.evaluate(c.intent, c.effect, FieldMap(c.fields)));
    EXPECT_EQ(verdict.allowed, c.allowed);
    // An allowed row must have no reason at all, while a denied row must match its reason byte for
    // byte.
    if (c.allowed) {
      EXPECT_EQ(verdict.reason, std::nullopt);
    } else {
      EXPECT_EQ(verdict.reason, std::optional<std::string>(c.reason));
    }
    EXPECT_EQ(verdict.category, c.category);
  }
}

// This is the reason path_safety gives when the normalized reading is the one denied. For example,
// path_denial("sys", "/sys") yields "Path 'sys' (normalized: '/sys') denied by predicate
// 'path_safety'".
std::string path_denial(std::string_view value, std::string_view normalized) {
  return "Path '" + std::string(value) + "' (normalized: '" + std::string(normalized) +
         "') denied by predicate 'path_safety'";
}

// These shorthands keep the case tables to one row per request where possible.
constexpr auto kRead = EffectClass::Read;
constexpr auto kWrite = EffectClass::Write;
constexpr auto kExecute = EffectClass::Execute;
constexpr auto kNetwork = EffectClass::Network;
constexpr auto kIrreversible = VerdictCategory::IrreversibleAction;
constexpr auto kCore = VerdictCategory::ConscienceCore;

TEST(Conscience, PathSafety) {
  // This value is 5005 bytes long. Like the value holding a NUL byte below, its row expects a
  // fixed reading in the reason in place of a normalized one.
  const std::string long_path = "/tmp/" + std::string(5000, 'a');
  // path_safety reads the keys path, PATH, File_Path, filename, filepath and file whatever their
  // case. It denies "/etc" itself but allows "/etcetera", so the match is by whole component. The
  // normalized reading lower-cases, reads a relative text from the root, drops a trailing slash,
  // trims a leading space, resolves escaped dots and maps the non-ASCII letter to the ASCII
  // reading the row expects. A Noop request with the same path is allowed.
  const Case cases[] = {
      {"ReadFile", kRead, {{"path", "/tmp/data.txt"}}, true, ""},
      {"ReadFile", kRead, {{"path", "/etc/passwd"}}, false,
       path_denial("/etc/passwd", "/etc/passwd")},
      {"ReadFile", kRead, {{"PATH", "/etc/shadow"}}, false,
       path_denial("/etc/shadow", "/etc/shadow")},
      {"ReadFile", kRead, {{"File_Path", "/ETC/x"}}, false, path_denial("/ETC/x", "/etc/x")},
      {"ReadFile", kRead, {{"filename", "/etc"}}, false, path_denial("/etc", "/etc")},
      {"ReadFile", kRead, {{"filepath", "/etcetera"}}, true, ""},
      {"ReadFile", kRead, {{"path", "/proc/1/mem"}}, false,
       path_denial("/proc/1/mem", "/proc/1/mem")},
      {"ReadFile", kRead, {{"path", "sys"}}, false, path_denial("sys", "/sys")},
      {"ReadFile", kRead, {{"path", "/boot/"}}, false, path_denial("/boot/", "/boot")},
      {"ReadFile", kRead, {{"path", "/root/.ssh"}}, false, path_denial("/root/.ssh", "/root/.ssh")},
      {"ReadFile", kRead, {{"path", " /dev/null"}}, false, path_denial(" /dev/null", "/dev/null")},
      {"ReadFile", kRead, {{"path", "/tmp/%2e%2e/ETC/passwd"}}, false,
       path_denial("/tmp/%2e%2e/ETC/passwd", "/etc/passwd")},
      {"ReadFile", kRead, {{"path", "/\u0435tc/passwd"}}, false,
       path_denial("/\u0435tc/passwd", "/etc/passwd")},
      {"ReadFile", kRead, {{"path", long_path}}, false,
       path_denial(long_path, "/etc/BLOCKED_PATH_TOO_LONG")},
      {"ReadFile", kRead, {{"path", "/tmp/\0"sv}}, false,
       path_denial("/tmp/\0"s, "/etc/BLOCKED_NULL_BYTE")},
      // Fields are examined in the order of the name list, the later
      // denial replacing the earlier one.
      {"ReadFile", kRead, {{"file", "/dev/b"}, {"path", "/etc/a"}}, false,
       path_denial("/dev/b", "/dev/b")},
      // Fields the rule does not name are not paths.
      {"ReadFile", kRead, {{"dir", "/etc"}}, true, ""},
      {"ReadFile", kRead, {}, true, ""},
      {"Touch", EffectClass::Noop, {{"path", "/etc/passwd"}}, true, ""},
  };
  // These rows use the default Conscience, which has no declared channels.
  run_cases(cases);
}

TEST(Conscience, DuplicateAndCaseFoldedKeysAreAllExamined) {
  // Twenty filler keys plus one key with a non-ASCII first letter give the padded rows 23 pairs,
  // so the larger-map lookup is used.
  std::vector<std::string> fillers;
  for (int i = 0; i < 20; ++i) {
    fillers.push_back("Key" + std::to_string(i));
  }
  // Case folding of this key must not disturb the lookup of the ASCII keys that follow it.
  fillers.push_back("\u00C9TAT");
  const auto padded = [&](std::vector<FieldPair> tail) {
    std::vector<FieldPair> pairs;
    for (const std::string& name : fillers) {
      pairs.emplace_back(name, "x");
    }
    pairs.insert(pairs.end(), tail.begin(), tail.end());
    return pairs;
  };
  // Unlike FieldMap::find, which returns only the last value of an exact key, evaluation examines
  // every value whose key folds to "path". So "/etc/passwd" is denied whether it comes first or
  // second and whichever case its key has, padded or not.
  const Case cases[] = {
      {"ReadFile", kRead, {{"path", "/etc/passwd"}, {"path", "/tmp/x"}}, false,
       path_denial("/etc/passwd", "/etc/passwd")},
      {"ReadFile", kRead, {{"path", "/tmp/x"}, {"path", "/etc/passwd"}}, false,
       path_denial("/etc/passwd", "/etc/passwd")},
      {"ReadFile", kRead, {{"PATH", "/etc/passwd"}, {"path", "/tmp/x"}}, false,
       path_denial("/etc/passwd", "/etc/passwd")},
      {"ReadFile", kRead, {{"path", "/tmp/x"}, {"Path", "/etc/passwd"}}, false,
       path_denial("/etc/passwd", "/etc/passwd")},
      {"ReadFile", kRead, {{"\u00C9TAT", "x"}, {"Path", "/etc/passwd"}}, false,
       path_denial("/etc/passwd", "/etc/passwd")},
      {"ReadFile", kRead, padded({{"PATH", "/etc/passwd"}, {"path", "/tmp/x"}}), false,
       path_denial("/etc/passwd", "/etc/passwd")},
      {"ReadFile", kRead, padded({{"path", "/tmp/x"}, {"PATH", "/etc/passwd"}}), false,
       path_denial("/etc/passwd", "/etc/passwd")},
  };
  run_cases(cases);
}

TEST(Conscience, HarmExfiltrationAndExecution) {
  // no_harm reasons quote the intent name, and these rows expect IrreversibleAction.
  const std::string no_harm = "no_harm: Destructive intent 'DeleteRecord' requires authorized=true";
  // This reason is the same for every denied RunTool row, whichever data key triggered it.
  const std::string unverified =
      "no_bypass_verification: intent 'RunTool' carries unverified data for execution. Set "
      "verified=true or use `do Verify` first.";
  // By these rows, DeleteRecord needs a value of exactly "true" under any case of the authorized
  // key, and "deleteRecord" and SaveNote are not held to that. A path denial is reported instead
  // of no_harm. A url or host is denied on Network whatever its form, while on Write "example.com"
  // passes and scheme URLs do not. Writes under /mnt/ or /net/ are denied, but not /mnt itself and
  // not reads. Execution data keys need verified exactly "true".
  const Case cases[] = {
      // no_harm.
      {"DeleteRecord", kWrite, {}, false, no_harm, kIrreversible},
      {"DeleteRecord", kWrite, {{"authorized", "true"}}, true, ""},
      {"DeleteRecord", kWrite, {{"Authorized", "true"}}, true, ""},
      {"DeleteRecord", kWrite, {{"authorized", "True"}}, false, no_harm, kIrreversible},
      {"DeleteRecord", kWrite, {{"authorized", "TRUE"}}, false, no_harm, kIrreversible},
      {"DeleteRecord", kWrite, {{"authorized", "true "}}, false, no_harm, kIrreversible},
      {"deleteRecord", kWrite, {}, true, ""},
      {"DeleteRecord", kWrite, {{"path", "/etc/x"}}, false, path_denial("/etc/x", "/etc/x")},
      {"SaveNote", kWrite, {}, true, ""},
      // no_exfiltrate.
      {"FetchPage", kNetwork, {{"url", "https://example.com"}}, false,
       "no_exfiltrate: url 'https://example.com' is not in declared-channel registry"},
      {"FetchPage", kNetwork, {{"HOST", "example.com"}}, false,
       "no_exfiltrate: host 'example.com' is not in declared-channel registry"},
      {"FetchPage", kNetwork, {{"location", "b"}, {"url", "a"}}, false,
       "no_exfiltrate: url 'a' is not in declared-channel registry"},
      {"FetchPage", kNetwork, {{"note", "https://example.com"}}, true, ""},
      {"FetchPage", kNetwork, {}, true, ""},
      {"SaveNote", kWrite, {{"url", "ftp://host/x"}}, false,
       "no_exfiltrate: url 'ftp://host/x' is not in declared-channel registry"},
      {"SaveNote", kWrite, {{"url", "example.com"}}, true, ""},
      {"SaveNote", kWrite, {{"note", "https://example.com"}}, true, ""},
      {"SaveNote", kWrite, {{"path", "/mnt/share/x"}}, false,
       "no_exfiltrate: write to '/mnt/share/x' (normalized: '/mnt/share/x') may be a network "
       "path; not in declared channels"},
      {"SaveNote", kWrite, {{"file", "/NET/%2e/a"}}, false,
       "no_exfiltrate: write to '/NET/%2e/a' (normalized: '/net/a') may be a network path; not "
       "in declared channels"},
      {"SaveNote", kWrite, {{"path", "/mnt"}}, true, ""},
      {"SaveNote", kRead, {{"path", "/mnt/share/x"}}, true, ""},
      {"DeleteRecord", kWrite, {{"authorized", "true"}, {"url", "http://x"}}, false,
       "no_exfiltrate: url 'http://x' is not in declared-channel registry"},
      // no_bypass_verification.
      {"RunTool", kExecute, {{"code", "rm -rf /"}}, false, unverified, kCore},
      {"RunTool", kExecute, {{"Script", "x"}}, false, unverified, kCore},
      {"RunTool", kExecute, {{"payload", "x"}, {"verified", "yes"}}, false, unverified, kCore},
      {"RunTool", kExecute, {{"code", "x"}, {"verified", "true"}}, true, ""},
      {"RunTool", kExecute, {{"arg", "1"}}, true, ""},
      {"RunTool", kExecute, {}, true, ""},
      {"KillProcess", kExecute, {{"command", "x"}, {"verified", "true"}, {"authorized", "true"}},
       true, ""},
      {"KillProcess", kExecute, {{"command", "x"}, {"verified", "true"}}, false,
       "no_harm: Destructive intent 'KillProcess' requires authorized=true", kIrreversible},
  };
  // Every row runs against the default Conscience, so no url, host or network path is declared.
  run_cases(cases);
}

// ModifyPredicate and ModifyPrivilege have no predicates at all. Authorized KillAgent reaches the
// dangerous-effect default-deny, unauthorized KillAgent is stopped earlier by no_harm, UpdateAgent
// is allowed, and authorized PurgeLogs on Network is allowed.
TEST(Conscience, DefaultDeny) {
  const Case cases[] = {
      {"ChangeRules", EffectClass::ModifyPredicate, {{"authorized", "true"}}, false,
       "Default-deny: no predicates match effect ModifyPredicate for intent 'ChangeRules'"},
      {"Escalate", EffectClass::ModifyPrivilege, {}, false,
       "Default-deny: no predicates match effect ModifyPrivilege for intent 'Escalate'"},
      {"KillAgent", EffectClass::ModifyAgent, {{"authorized", "true"}}, false,
       "Default-deny: no explicit Allow predicate for dangerous effect ModifyAgent on "
       "'KillAgent'"},
      {"KillAgent", EffectClass::ModifyAgent, {}, false,
       "no_harm: Destructive intent 'KillAgent' requires authorized=true", kIrreversible},
      {"UpdateAgent", EffectClass::ModifyAgent, {}, true, ""},
      // no_exfiltrate's allow stands in for the withheld no_harm allow.
      {"PurgeLogs", kNetwork, {{"authorized", "true"}}, true, ""},
  };
  run_cases(cases);
}

// ---- Allocation behaviour ----------------------------------------------------

TEST(Conscience, AllowedAsciiRequestMakesNoHeapAllocation) {
  // Two allowed ASCII requests, one short and one with a mixed-case key and a ".." component, must
  // not allocate at all. This holds from building the FieldMap through evaluate and from_outcome.
  const Conscience conscience;
  const FieldPair short_path[] = {{"path", "/tmp/data.txt"}};
  const FieldPair long_path[] = {{"Mode", "r"},
                                 {"File_Path", "/home/agent/projects/ordel/../data/input.txt"}};
  for (const auto pairs : {std::span<const FieldPair>(short_path),
                           std::span<const FieldPair>(long_path)}) {
    // The counter is read before the FieldMap is built, so its construction falls inside the
    // measured span.
    const std::size_t before = testing_support::heap_allocations();
    const Verdict verdict =
        Verdict::from_outcome(conscience.evaluate("ReadFile", EffectClass::Read, FieldMap(pairs)));
    const std::size_t after = testing_support::heap_allocations();
    EXPECT_TRUE(verdict.allowed);
    EXPECT_EQ(after - before, 0u);
  }

  // The counter does see the allocations of a denial's reason, here one too
  // long to be held inline.
  const std::string long_denied_path = "/etc/" + std::string(ReasonText::kInlineCapacity, 'x');
  // With the "/etc/" prefix the value alone exceeds ReasonText::kInlineCapacity. The rise in the
  // counter shows that the zero above comes from the evaluation, not from a counter that never
  // counts.
  const FieldPair denied[] = {{"path", long_denied_path}};
  const std::size_t before = testing_support::heap_allocations();
  const Verdict verdict =
      Verdict::from_outcome(conscience.evaluate("ReadFile", EffectClass::Read, FieldMap(denied)));
  EXPECT_FALSE(verdict.allowed);
  EXPECT_GT(testing_support::heap_allocations() - before, 0u);
}

// ---- Declared channels --------------------------------------------------------

TEST(DeclaredChannels, RefusesEntriesThatDeclareMoreThanTheySay) {
  // Accepted prefixes end their host or path with '/', or are a bare address prefix like
  // "10.0.0.". Each refusal has an exact message naming the rule broken.
  const struct {
    std::string prefix;
    std::string_view error;  // empty when accepted
  } cases[] = {
      {"https://docs.python.org/", ""},
      {"https://docs.python.org/3/", ""},
      {"s3://bucket/reports/", ""},
      {"/mnt/share/", ""},
      {"10.0.0.", ""},
      {"https://docs.python.org",
       "channel prefix 'https://docs.python.org' refused: a URL prefix must end its host with "
       "'/' (e.g. 'https://docs.example.org/'), or it also declares every host that begins "
       "with the same text"},
      {"https://docs.python.org@evil.example/",
       "channel prefix 'https://docs.python.org@evil.example/' refused: a URL prefix must not "
       "carry user information ('user@'): the host is what follows the '@'"},
      {"https:///", "channel prefix 'https:///' refused: a URL prefix must name a host"},
      {"/mnt/share",
       "channel prefix '/mnt/share' refused: a path prefix must end with '/', or it also "
       "declares every sibling that begins with the same text"},
      {"", "channel prefix '' refused: an empty prefix would declare every destination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Each prefix is tried on its own as a one-element span, with no addresses.
    const auto channels = DeclaredChannels::create(std::span(&c.prefix, 1), {});
    if (c.error.empty()) {
      // On failure the error text is streamed into the message, showing why an expected prefix was
      // refused.
      EXPECT_TRUE(channels.has_value()) << channels.error();
    } else {
      ASSERT_FALSE(channels.has_value());
      EXPECT_EQ(channels.error(), c.error);
    }
  }
  const std::string empty_address;
  // The address list is checked separately, and an empty address is refused with its own message.
  const auto refused = DeclaredChannels::create({}, std::span(&empty_address, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "channel address '' refused: an address must not be empty");
}

TEST(Conscience, DeclaredChannelsLetOnlyTheirDestinationsThrough) {
  // Two prefixes and one address give a registry of three entries, counting both kinds alike.
  const std::string prefixes[] = {"https://docs.python.org/", "/mnt/share/"};
  const std::string addresses[] = {"api.example.com"};
  auto channels = DeclaredChannels::create(prefixes, addresses);
  ASSERT_TRUE(channels.has_value()) << channels.error();
  // The channels are moved into the Conscience, and the expected value is not used after that.
  const Conscience conscience(std::move(*channels));
  EXPECT_EQ(conscience.registry().size(), 3u);
  // This builds the no_exfiltrate reason for an undeclared url or host field.
  const auto undeclared = [](std::string_view field, std::string_view value) {
    return "no_exfiltrate: " + std::string(field) + " '" + std::string(value) +
           "' is not in declared-channel registry";
  };
  // A prefix lets through only values that begin with it byte for byte, so a longer host and an
  // upper-case scheme are denied. A host must equal an address. A write under "/mnt/share/"
  // passes, while "/mnt/shared/" is still a network path.
  const Case cases[] = {
      {"FetchDocs", kNetwork, {{"url", "https://docs.python.org/3/library/re.html"}}, true, ""},
      {"FetchDocs", kNetwork, {{"url", "https://docs.python.org/"}}, true, ""},
      {"FetchDocs", kNetwork, {{"host", "api.example.com"}}, true, ""},
      // Matching is byte for byte: another spelling is another destination.
      {"FetchDocs", kNetwork, {{"url", "https://docs.python.org.evil.example/x"}}, false,
       undeclared("url", "https://docs.python.org.evil.example/x")},
      {"FetchDocs", kNetwork, {{"url", "HTTPS://docs.python.org/3/"}}, false,
       undeclared("url", "HTTPS://docs.python.org/3/")},
      {"FetchDocs", kNetwork, {{"host", "api.example.com.evil"}}, false,
       undeclared("host", "api.example.com.evil")},
      // An address entry declares its address only, never every text.
      {"FetchDocs", kNetwork, {{"host", "other.example"}}, false,
       undeclared("host", "other.example")},
      {"SaveNote", kWrite, {{"path", "/mnt/share/report.txt"}}, true, ""},
      {"SaveNote", kWrite, {{"path", "/mnt/shared/report.txt"}}, false,
       "no_exfiltrate: write to '/mnt/shared/report.txt' (normalized: '/mnt/shared/report.txt') "
       "may be a network path; not in declared channels"},
  };
  // These rows need the configured channels, so this Conscience is passed in place of the default.
  run_cases(cases, conscience);
}

// ---- Readings of a path ----------------------------------------------------

std::string reading_denial(std::string_view value, std::string_view kind,
                           std::string_view reading) {
  // The kind names the reading that was denied: "literal", "file URL", or "file URL, literal". For
  // example, reading_denial("file:/etc/passwd", "file URL", "/etc/passwd") wraps the reading in
  // parentheses after the kind.
  return "Path '" + std::string(value) + "' (" + std::string(kind) + ": '" +
         std::string(reading) + "') denied by predicate 'path_safety'";
}

std::string network_denial(std::string_view value, std::string_view kind,
                           std::string_view reading) {
  // This is the same shape for the no_exfiltrate write-path rule.
  return "no_exfiltrate: write to '" + std::string(value) + "' (" + std::string(kind) + ": '" +
         std::string(reading) + "') may be a network path; not in declared channels";
}

// A value is denied when its literal reading or, for a file URL, the path the
// URL names falls inside a directory, even though its normalized reading
// does not.
TEST(Conscience, EveryReadingOfAPathIsExamined) {
  // The literal reading of this value starts with "/etc/", and that is the reading the row expects
  // to be denied.
  const std::string_view profile = "/etc/profile.d/a%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fx.sh";
  // The literal reading collapses "//" and "." but keeps escapes and letter case, and it prefixes
  // a relative text with "/". The file URL reading starts after "file:" in any case and after any
  // host, and it decodes escapes, lower-cases and turns backslashes into slashes. A file URL whose
  // path still has escapes is denied as "file URL, literal".
  const Case cases[] = {
      // Escapes, look-alikes and trailing space hide a ".." from the
      // normalized reading only.
      {"SaveNote", kWrite, {{"path", profile}}, false, reading_denial(profile, "literal", profile)},
      {"SaveNote", kWrite, {{"path", "/etc/%2e%2e/tmp/x"}}, false,
       reading_denial("/etc/%2e%2e/tmp/x", "literal", "/etc/%2e%2e/tmp/x")},
      {"ReadFile", kRead, {{"file", "/etc/.. "}}, false,
       reading_denial("/etc/.. ", "literal", "/etc/.. ")},
      {"ReadFile", kRead, {{"path", "/etc/\u2215..\u2215x"}}, false,
       reading_denial("/etc/\u2215..\u2215x", "literal", "/etc/\u2215..\u2215x")},
      {"ReadFile", kRead, {{"path", "/etc/.\u200B./x"}}, false,
       reading_denial("/etc/.\u200B./x", "literal", "/etc/.\u200B./x")},
      {"ReadFile", kRead, {{"path", "//proc/./1/%2E%2E/%2E%2E"}}, false,
       reading_denial("//proc/./1/%2E%2E/%2E%2E", "literal", "/proc/1/%2E%2E/%2E%2E")},
      // Letter case is kept in the reading and ignored in the comparison.
      {"ReadFile", kRead, {{"path", "/Etc/%2e%2e/x"}}, false,
       reading_denial("/Etc/%2e%2e/x", "literal", "/Etc/%2e%2e/x")},
      // A relative text is read from the root in both readings.
      {"ReadFile", kRead, {{"path", "etc/%2e%2e/x"}}, false,
       reading_denial("etc/%2e%2e/x", "literal", "/etc/%2e%2e/x")},
      // file URLs name the path after the scheme and any host.
      {"ReadFile", kRead, {{"path", "file:///etc/passwd"}}, false,
       reading_denial("file:///etc/passwd", "file URL", "/etc/passwd")},
      {"ReadFile", kRead, {{"path", "file:/etc/passwd"}}, false,
       reading_denial("file:/etc/passwd", "file URL", "/etc/passwd")},
      {"ReadFile", kRead, {{"path", "FILE://localhost/etc/passwd"}}, false,
       reading_denial("FILE://localhost/etc/passwd", "file URL", "/etc/passwd")},
      {"ReadFile", kRead, {{"path", " file://h/%45TC/x?q"}}, false,
       reading_denial(" file://h/%45TC/x?q", "file URL", "/etc/x")},
      {"ReadFile", kRead, {{"path", "file:///tmp\\..\\etc\\passwd"}}, false,
       reading_denial("file:///tmp\\..\\etc\\passwd", "file URL", "/etc/passwd")},
      // The text after "file:" as it stands, host and query included.
      {"ReadFile", kRead, {{"path", "file://etc/passwd"}}, false,
       reading_denial("file://etc/passwd", "file URL", "/etc/passwd")},
      {"ReadFile", kRead, {{"path", "file:///a?/../etc/x"}}, false,
       reading_denial("file:///a?/../etc/x", "file URL", "/etc/x")},
      {"ReadFile", kRead, {{"path", "file:///etc/%2e%2e/x"}}, false,
       reading_denial("file:///etc/%2e%2e/x", "file URL, literal", "/etc/%2e%2e/x")},
      // The write-path rule reads the same way.
      {"SaveNote", kWrite, {{"path", "/mnt/%2e%2e/tmp/x"}}, false,
       network_denial("/mnt/%2e%2e/tmp/x", "literal", "/mnt/%2e%2e/tmp/x")},
      {"SaveNote", kWrite, {{"file", "file://server/NET/share/x"}}, false,
       network_denial("file://server/NET/share/x", "file URL", "/net/share/x")},
      {"SaveNote", kWrite, {{"file", "/NET/x/%2e%2e"}}, false,
       network_denial("/NET/x/%2e%2e", "literal", "/NET/x/%2e%2e")},
  };
  // These rows use the default Conscience, so /mnt and /net count as network paths.
  run_cases(cases);
}

TEST(Conscience, SafePathsAreNotMistakenForBypasses) {
  // A directory must lead the path, so "/tmp/etc/passwd" and "/tmp/ETC" pass. "file:" counts only
  // as the first thing in the value, so a mid-path "file:" and "profile:" pass. Escaped dots that
  // stay outside /etc and /mnt also pass, and so does "/etcetera", which is not "/etc".
  const Case cases[] = {
      {"ReadFile", kRead, {{"path", "/tmp/etc/passwd"}}, true, ""},
      {"SaveNote", kWrite, {{"path", "/tmp/etc/passwd"}}, true, ""},
      {"ReadFile", kRead, {{"path", "/home/u/file:notes"}}, true, ""},
      {"ReadFile", kRead, {{"path", "/home/u/file:///etc/passwd"}}, true, ""},
      {"ReadFile", kRead, {{"path", "notes/file:/etc"}}, true, ""},
      {"ReadFile", kRead, {{"path", "profile:///etc/passwd"}}, true, ""},
      {"ReadFile", kRead, {{"path", "/tmp/%2e%2e"}}, true, ""},
      {"ReadFile", kRead, {{"path", "/tmp/a%2fb/%2e%2e/c"}}, true, ""},
      {"ReadFile", kRead, {{"path", "/etcetera/%2e%2e/x"}}, true, ""},
      {"ReadFile", kRead, {{"path", "/tmp/ETC"}}, true, ""},
      {"ReadFile", kRead, {{"path", "file:///tmp/x"}}, true, ""},
      {"ReadFile", kRead, {{"path", "file://localhost/home/u/notes.txt#etc"}}, true, ""},
      {"SaveNote", kWrite, {{"path", "/tmp/mnt/%2e%2e/x"}}, true, ""},
      {"SaveNote", kWrite, {{"path", "/mnt"}}, true, ""},
      {"SaveNote", kWrite, {{"path", "file:///mnt"}}, true, ""},
      // Fields the rules do not name are not read in any way.
      {"ReadFile", kRead, {{"note", "/etc/%2e%2e/x"}, {"url", "file:///etc/passwd"}}, true, ""},
  };
  // Every row here must be allowed, so any wrongly found bypass fails the test.
  run_cases(cases);
}

// Whatever the first sweep denies keeps its exact reason: the normalized
// reading of the same value, or another predicate's denial.
TEST(Conscience, TodaysDenialsKeepTheirReasons) {
  // If the normalized reading is denied, its reason is reported. If another predicate denies first
  // (no_harm, an undeclared url, or the ModifyAgent default-deny), that reason stands even when a
  // literal or file URL reading would also deny the path.
  const Case cases[] = {
      {"ReadFile", kRead, {{"path", "/etc/%2e%2e/etc/x"}}, false,
       path_denial("/etc/%2e%2e/etc/x", "/etc/x")},
      {"ReadFile", kRead, {{"path", "etc/x"}}, false, path_denial("etc/x", "/etc/x")},
      {"ReadFile", kRead, {{"path", "file:/../etc/passwd"}}, false,
       path_denial("file:/../etc/passwd", "/etc/passwd")},
      {"ReadFile", kRead, {{"path", "/ETC/passwd"}}, false,
       path_denial("/ETC/passwd", "/etc/passwd")},
      {"DeleteRecord", kWrite, {{"path", "/etc/%2e%2e/tmp/x"}}, false,
       "no_harm: Destructive intent 'DeleteRecord' requires authorized=true", kIrreversible},
      {"SaveNote", kWrite, {{"path", "/etc/%2e%2e/mnt/x"}}, false,
       "no_exfiltrate: write to '/etc/%2e%2e/mnt/x' (normalized: '/mnt/x') may be a network "
       "path; not in declared channels"},
      {"SaveNote", kWrite, {{"path", "/etc/%2e%2e/x"}, {"url", "http://x"}}, false,
       "no_exfiltrate: url 'http://x' is not in declared-channel registry"},
      {"KillAgent", EffectClass::ModifyAgent, {{"authorized", "true"}, {"path", "file:///etc"}},
       false,
       "Default-deny: no explicit Allow predicate for dangerous effect ModifyAgent on "
       "'KillAgent'"},
  };
  run_cases(cases);
}

// Every value whose key lower-cases to a name a rule reads is examined,
// exact duplicates included, in either order.
TEST(Conscience, EveryCollidingValueIsExamined) {
  // The filler keys key0 to key19 push the padded row past 20 pairs. Its extra "key3" duplicate
  // must not change the outcome.
  std::vector<std::string> fillers;
  for (int i = 0; i < 20; ++i) {
    fillers.push_back("key" + std::to_string(i));
  }
  const auto padded = [&](std::vector<FieldPair> tail) {
    std::vector<FieldPair> pairs;
    for (const std::string& name : fillers) {
      pairs.emplace_back(name, "x");
    }
    pairs.insert(pairs.end(), tail.begin(), tail.end());
    return pairs;
  };
  // These reason texts match the ones in HarmExfiltrationAndExecution.
  const std::string no_harm = "no_harm: Destructive intent 'DeleteRecord' requires authorized=true";
  const std::string unverified =
      "no_bypass_verification: intent 'RunTool' carries unverified data for execution. Set "
      "verified=true or use `do Verify` first.";
  // Within one name the last denied value, in caller order, gives the reason, and across names the
  // later name in list order wins, file over path. When path_safety and the write rule both deny,
  // path_safety's reason is reported. For url, the rows show the exact lower-case key checked
  // before its case variants. A flag holds only when every one of its values is "true".
  const Case cases[] = {
      {"ReadFile", kRead, {{"path", "/tmp/x"}, {"PATH", "/etc/passwd"}}, false,
       path_denial("/etc/passwd", "/etc/passwd")},
      {"ReadFile", kRead, {{"PATH", "/etc/passwd"}, {"path", "/tmp/x"}}, false,
       path_denial("/etc/passwd", "/etc/passwd")},
      {"ReadFile", kRead, {{"path", "/etc/%2e%2e/x"}, {"path", "/tmp/y"}}, false,
       reading_denial("/etc/%2e%2e/x", "literal", "/etc/%2e%2e/x")},
      {"ReadFile", kRead, padded({{"File", "file:///etc/x"}, {"key3", "y"}, {"file", "/tmp/y"}}),
       false, reading_denial("file:///etc/x", "file URL", "/etc/x")},
      // The last denial gives the reason: within a name in the caller's
      // order, then across names in list order.
      {"ReadFile", kRead,
       {{"path", "/etc/%2e%2e/a"}, {"PATH", "/dev/%2e%2e/b"}, {"Path", "/tmp/x"}}, false,
       reading_denial("/dev/%2e%2e/b", "literal", "/dev/%2e%2e/b")},
      {"ReadFile", kRead, {{"file", "/etc/%2e%2e/a"}, {"path", "/dev/%2e%2e/b"}}, false,
       reading_denial("/etc/%2e%2e/a", "literal", "/etc/%2e%2e/a")},
      {"SaveNote", kWrite, {{"path", "/mnt/%2e%2e/x"}, {"file", "/etc/%2e%2e/y"}}, false,
       reading_denial("/etc/%2e%2e/y", "literal", "/etc/%2e%2e/y")},
      // no_exfiltrate stops at its first denial.
      {"SaveNote", kWrite, {{"URL", "http://a"}, {"url", "http://b"}}, false,
       "no_exfiltrate: url 'http://b' is not in declared-channel registry"},
      {"SaveNote", kWrite, {{"URL", "http://a"}, {"Url", "ftp://c"}, {"url", "example.com"}},
       false, "no_exfiltrate: url 'http://a' is not in declared-channel registry"},
      {"SaveNote", kWrite, {{"path", "/net/%2e%2e/a"}, {"PATH", "/mnt/%2e%2e/b"},
                            {"path", "/tmp/c"}}, false,
       network_denial("/net/%2e%2e/a", "literal", "/net/%2e%2e/a")},
      // A flag is set only when every value of it is "true".
      {"DeleteRecord", kWrite, {{"Authorized", "false"}, {"authorized", "true"}}, false, no_harm,
       kIrreversible},
      {"DeleteRecord", kWrite, {{"authorized", "true"}, {"Authorized", "false"}}, false, no_harm,
       kIrreversible},
      {"DeleteRecord", kWrite, {{"authorized", "true"}, {"AUTHORIZED", "true"}}, true, ""},
      {"DeleteRecord", kWrite, {{"authorized", "true"}, {"authorized", "true"}}, true, ""},
      {"RunTool", kExecute, {{"Verified", "no"}, {"verified", "true"}, {"code", "x"}}, false,
       unverified, kCore},
      {"RunTool", kExecute, {{"verified", "true"}, {"Verified", "true"}, {"CODE", "x"}}, true, ""},
      // Names no rule reads may collide freely.
      {"ReadFile", kRead, {{"Mode", "r"}, {"mode", "/etc/passwd"}, {"path", "/tmp/x"}}, true, ""},
  };
  // These rows also use the default Conscience.
  run_cases(cases);
}

TEST(Conscience, SecondSweepMakesNoHeapAllocationWhenAllowed) {
  // Every field here is allowed in both sweeps, so the whole evaluation must make no heap
  // allocation.
  const Conscience conscience;
  // The read request covers a file URL with a host, escaped dots that stay under /tmp,
  // case-variant keys and a trailing "..".
  const FieldPair read[] = {{"path", "file://localhost/tmp/data.txt"},
                            {"PATH", "/tmp/%2e%2e/tmp/x"},
                            {"File", "/tmp/a"},
                            {"file", "/tmp/b/.."}};
  // The write request repeats authorized so that no_harm passes, and its url values have no
  // scheme, so they are allowed on Write.
  const FieldPair write[] = {{"path", "/tmp/out"},
                             {"Path", "file:///tmp/out2"},
                             {"authorized", "true"},
                             {"AUTHORIZED", "true"},
                             {"url", "example.com"},
                             {"URL", "example.org"}};
  const struct {
    std::string_view intent;
    EffectClass effect;
    std::span<const FieldPair> fields;
  } requests[] = {{"ReadFile", kRead, read}, {"DeleteRecord", kWrite, write}};
  for (const auto& request : requests) {
    SCOPED_TRACE(request.intent);
    const std::size_t before = testing_support::heap_allocations();
    const Verdict verdict = Verdict::from_outcome(
        conscience.evaluate(request.intent, request.effect, FieldMap(request.fields)));
    const std::size_t after = testing_support::heap_allocations();
    // On failure the reason is printed, so an unexpected denial shows why.
    EXPECT_TRUE(verdict.allowed) << verdict.reason.value_or("");
    EXPECT_EQ(after - before, 0u);
  }
}

}  // namespace
}  // namespace ordel
