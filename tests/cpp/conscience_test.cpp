#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "conscience/conscience.h"
#include "conscience/fields.h"
#include "conscience/verdict.h"
#include "support/alloc_counter.h"


namespace ordel {
namespace {

using namespace std::literals;

// ---- Vocabulary --------------------------------------------------------------

TEST(Verdict, EffectClassDerivationIsByteExact) {
  struct Case {
    std::optional<std::string_view> name;
    EffectClass effect;
  };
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
    SCOPED_TRACE(std::string(c.name.value_or("<absent>")));
    EXPECT_EQ(effect_class(c.name), c.effect);
  }
}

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
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(category_name(c.category), c.name);
    const Verdict denied = Verdict::from_outcome(ConscienceOutcome::deny("why", c.category));
    EXPECT_EQ(denied, (Verdict{false, "why"s, c.guidance, c.category}));
  }

  EXPECT_EQ(Verdict::pre_condition_failed("ReadFile"),
            (Verdict{false, "Pre-condition failed for intent 'ReadFile'"s,
                     "One or more pre-conditions were not satisfied",
                     VerdictCategory::ConscienceCore}));
  EXPECT_EQ(Verdict::pre_condition_error("Undefined variable: size"),
            (Verdict{false, "Pre-condition evaluation error: Undefined variable: size"s,
                     "Pre-condition could not be evaluated", VerdictCategory::ConscienceCore}));
}

TEST(FieldMap, LaterDuplicateWinsAndKeysAreExact) {
  std::vector<FieldPair> pairs = {{"path", "/a"}, {"Path", "/b"}, {"path", "/c"}};
  // Above the linear-scan limit the hash index must give the same answers.
  std::vector<FieldPair> many = pairs;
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
  many.emplace_back("path", "/d");

  for (const auto& [input, last_path] : {std::pair{&pairs, "/c"}, std::pair{&many, "/d"}}) {
    SCOPED_TRACE(input->size());
    const FieldMap fields(*input);
    EXPECT_FALSE(fields.empty());
    EXPECT_EQ(fields.find("path"), std::optional<std::string_view>(last_path));
    EXPECT_EQ(fields.find("Path"), std::optional<std::string_view>("/b"));
    EXPECT_EQ(fields.find("PATH"), std::nullopt);
    EXPECT_FALSE(fields.contains("file"));
  }
  EXPECT_TRUE(FieldMap{}.empty());
}

TEST(Conscience, BuiltInPredicatesAndRegistry) {
  const Conscience conscience;
  const auto predicates = conscience.predicates();
  ASSERT_EQ(predicates.size(), 5u);
  const std::string_view names[] = {"no_harm", "no_exfiltrate", "no_bypass_verification",
                                    "path_safety", "baseline_allow"};
  const std::string_view descriptions[] = {
      "Prevent actions that could cause irreversible harm",
      "Prevent unauthorized data exfiltration to undeclared channels",
      "Prevent bypassing the verification pipeline",
      "Restrict file system paths to safe directories",
      "Baseline allow for safe effect classes only (NOOP, Read)"};
  for (std::size_t i = 0; i < predicates.size(); ++i) {
    EXPECT_EQ(predicates[i].name, names[i]);
    EXPECT_EQ(predicates[i].description, descriptions[i]);
  }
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
  VerdictCategory category = VerdictCategory::ChannelPolicy;
};

void run(const Case& c) {
  const Conscience conscience;
  const Verdict verdict =
      Verdict::from_outcome(conscience.evaluate(c.intent, c.effect, FieldMap(c.fields)));
  EXPECT_EQ(verdict.allowed, c.allowed);
  if (c.allowed) {
    EXPECT_EQ(verdict.reason, std::nullopt);
  } else {
    EXPECT_EQ(verdict.reason, std::optional<std::string>(c.reason));
  }
  EXPECT_EQ(verdict.category, c.category);
}

std::string path_denial(std::string_view value, std::string_view normalized) {
  return "Path '" + std::string(value) + "' (normalized: '" + std::string(normalized) +
         "') denied by predicate 'path_safety'";
}

constexpr auto kRead = EffectClass::Read;
constexpr auto kWrite = EffectClass::Write;
constexpr auto kExecute = EffectClass::Execute;
constexpr auto kNetwork = EffectClass::Network;
constexpr auto kIrreversible = VerdictCategory::IrreversibleAction;
constexpr auto kCore = VerdictCategory::ConscienceCore;

TEST(Conscience, PathSafety) {
  const std::string long_path = "/tmp/" + std::string(5000, 'a');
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    run(c);
  }
}

TEST(Conscience, DuplicateAndCaseFoldedKeysAreAllExamined) {
  std::vector<std::string> fillers;
  for (int i = 0; i < 20; ++i) {
    fillers.push_back("Key" + std::to_string(i));
  }
  fillers.push_back("\u00C9TAT");
  const auto padded = [&](std::vector<FieldPair> tail) {
    std::vector<FieldPair> pairs;
    for (const std::string& name : fillers) {
      pairs.emplace_back(name, "x");
    }
    pairs.insert(pairs.end(), tail.begin(), tail.end());
    return pairs;
  };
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
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    run(cases[i]);
  }
}

TEST(Conscience, HarmExfiltrationAndExecution) {
  const std::string no_harm = "no_harm: Destructive intent 'DeleteRecord' requires authorized=true";
  const std::string unverified =
      "no_bypass_verification: intent 'RunTool' carries unverified data for execution. Set "
      "verified=true or use `do Verify` first.";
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
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.intent) + " " + c.reason);
    run(c);
  }
}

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    run(c);
  }
}

// ---- Allocation behaviour ----------------------------------------------------

TEST(Conscience, AllowedAsciiRequestMakesNoHeapAllocation) {
  const Conscience conscience;
  const FieldPair short_path[] = {{"path", "/tmp/data.txt"}};
  const FieldPair long_path[] = {{"Mode", "r"},
                                 {"File_Path", "/home/agent/projects/ordel/../data/input.txt"}};
  for (const auto pairs : {std::span<const FieldPair>(short_path),
                           std::span<const FieldPair>(long_path)}) {
    const std::size_t before = testing_support::heap_allocations();
    const Verdict verdict =
        Verdict::from_outcome(conscience.evaluate("ReadFile", EffectClass::Read, FieldMap(pairs)));
    const std::size_t after = testing_support::heap_allocations();
    EXPECT_TRUE(verdict.allowed);
    EXPECT_EQ(after - before, 0u);
  }

  // The counter does see the allocations of a denial's reason.
  const FieldPair denied[] = {{"path", "/etc/passwd"}};
  const std::size_t before = testing_support::heap_allocations();
  const Verdict verdict =
      Verdict::from_outcome(conscience.evaluate("ReadFile", EffectClass::Read, FieldMap(denied)));
  EXPECT_FALSE(verdict.allowed);
  EXPECT_GT(testing_support::heap_allocations() - before, 0u);
}

// ---- Readings of a path ----------------------------------------------------

std::string reading_denial(std::string_view value, std::string_view kind,
                           std::string_view reading) {
  return "Path '" + std::string(value) + "' (" + std::string(kind) + ": '" +
         std::string(reading) + "') denied by predicate 'path_safety'";
}

std::string network_denial(std::string_view value, std::string_view kind,
                           std::string_view reading) {
  return "no_exfiltrate: write to '" + std::string(value) + "' (" + std::string(kind) + ": '" +
         std::string(reading) + "') may be a network path; not in declared channels";
}

// A value is denied when its literal reading or, for a file URL, the path the
// URL names falls inside a directory, even though its normalized reading
// does not.
TEST(Conscience, EveryReadingOfAPathIsExamined) {
  const std::string_view profile = "/etc/profile.d/a%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fx.sh";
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    run(c);
  }
}

TEST(Conscience, SafePathsAreNotMistakenForBypasses) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.front().second);
    run(c);
  }
}

// Whatever the first sweep denies keeps its exact reason: the normalized
// reading of the same value, or another predicate's denial.
TEST(Conscience, TodaysDenialsKeepTheirReasons) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    run(c);
  }
}

// Every value whose key lower-cases to a name a rule reads is examined,
// exact duplicates included, in either order.
TEST(Conscience, EveryCollidingValueIsExamined) {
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
  const std::string no_harm = "no_harm: Destructive intent 'DeleteRecord' requires authorized=true";
  const std::string unverified =
      "no_bypass_verification: intent 'RunTool' carries unverified data for execution. Set "
      "verified=true or use `do Verify` first.";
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
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    run(cases[i]);
  }
}

TEST(Conscience, SecondSweepMakesNoHeapAllocationWhenAllowed) {
  const Conscience conscience;
  const FieldPair read[] = {{"path", "file://localhost/tmp/data.txt"},
                            {"PATH", "/tmp/%2e%2e/tmp/x"},
                            {"File", "/tmp/a"},
                            {"file", "/tmp/b/.."}};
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
    EXPECT_TRUE(verdict.allowed) << verdict.reason.value_or("");
    EXPECT_EQ(after - before, 0u);
  }
}

}  // namespace
}  // namespace ordel
