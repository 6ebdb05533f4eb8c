/*
 * Exercises the policy engine end to end: a policy source, given as text or as a file, is compiled
 * into an Engine, whose verify verdicts, denial reasons, intent signatures, compile and file-read
 * errors are then checked against exact expected values. EngineTest compiles the shared kPolicy in
 * SetUp and gives each test a const reference, so tests only read the engine. EngineFile creates a
 * per-process temporary directory before each test and removes it afterwards. The last test runs
 * verify from eight threads and requires the same verdicts as a sequential pass, so any wording
 * change in engine messages must be mirrored in these strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "support/result_assert.h"

namespace ordel {
namespace {

// Each intent here covers a case the tests depend on: takes types with generic arguments and
// tensor shapes, a lower case effect with an undeclared conscience name, an empty body,
// comma-separated pre-conditions and a name declared twice; editing one changes the expected
// verdicts and signatures below.
constexpr std::string_view kPolicy = R"(
module files {
  intent ReadFile {
    takes: path: String;
    gives: data: Bytes;
    effect: READ;
    conscience: path_safety;
  }
  intent WriteFile {
    takes: path: String, data: Map<String, [bool]>, t: Tensor[3, n, ?], s: Sealed<Report>;
    effect: WRITE;
    pre: length(path) > 0;
  }
  intent DeleteFile { takes: path: String; effect: WRITE; }
  intent Lower { effect: read; conscience: made_up; }
  intent Bare { }
  intent Guarded { effect: READ; pre: starts_with(path, "/tmp/"), matches(path, "\\.txt$"), n < 10; }
  intent Twice { effect: READ; }
  intent Twice { effect: NETWORK; }
}
)";

// Opens kPolicy; a test body runs only when it compiled.
class EngineTest : public testing::Test {
 protected:
  // ASSERT_OK only returns from SetUp, but gtest skips the test body after a fatal failure in
  // SetUp, so no test ever dereferences an empty engine_.
  void SetUp() override {
    Result<Engine> opened = Engine::from_source(kPolicy);
    ASSERT_OK(opened);
    engine_.emplace(std::move(*opened));
  }

  // Dereferences engine_ unchecked; valid only after SetUp compiled kPolicy.
  const Engine& engine() const { return *engine_; }

 private:
  std::optional<Engine> engine_;
};

TEST_F(EngineTest, VerifiesThroughPreconditionsAndConscience) {
  const Engine& engine = this->engine();
  struct Case {
    std::string_view intent;
    std::vector<FieldPair> fields;
    bool allowed;
    std::string_view reason;
    VerdictCategory category;
  };
  // An allowed verdict has no reason and still reports ChannelPolicy. With duplicate keys,
  // WriteFile passes length(path) > 0 only when the later value is non-empty. With no fields at
  // all, the pre-condition cannot evaluate and the denial carries the evaluation error instead of
  // a plain failure. DeleteFile's WRITE effect is refused without authorized=true, as an
  // IrreversibleAction.
  const Case cases[] = {
      {"ReadFile", {{"path", "/tmp/data.txt"}}, true, "", VerdictCategory::ChannelPolicy},
      {"ReadFile", {{"path", "/etc/passwd"}}, false,
       "Path '/etc/passwd' (normalized: '/etc/passwd') denied by predicate 'path_safety'",
       VerdictCategory::ChannelPolicy},
      // Pre-conditions see the later of duplicate keys; the conscience
      // examines every value.
      {"ReadFile", {{"path", "/etc/passwd"}, {"path", "/tmp/x"}}, false,
       "Path '/etc/passwd' (normalized: '/etc/passwd') denied by predicate 'path_safety'",
       VerdictCategory::ChannelPolicy},
      {"WriteFile", {{"path", ""}, {"path", "/tmp/out"}}, true, "", VerdictCategory::ChannelPolicy},
      {"WriteFile", {{"path", "/tmp/out"}, {"path", ""}}, false,
       "Pre-condition failed for intent 'WriteFile'", VerdictCategory::ConscienceCore},
      {"WriteFile", {{"path", ""}}, false, "Pre-condition failed for intent 'WriteFile'",
       VerdictCategory::ConscienceCore},
      {"WriteFile", {}, false,
       "Pre-condition evaluation error: Unknown field 'path' in pre-condition",
       VerdictCategory::ConscienceCore},
      {"WriteFile", {{"path", "/tmp/out"}}, true, "", VerdictCategory::ChannelPolicy},
      {"DeleteFile", {{"path", "/tmp/out"}}, false,
       "no_harm: Destructive intent 'DeleteFile' requires authorized=true",
       VerdictCategory::IrreversibleAction},
      // An unknown effect name (here lower case) is Noop.
      {"Lower", {}, true, "", VerdictCategory::ChannelPolicy},
      {"Bare", {}, true, "", VerdictCategory::ChannelPolicy},
      {"Guarded", {{"path", "/tmp/a.txt"}, {"n", "3"}}, true, "", VerdictCategory::ChannelPolicy},
      {"Guarded", {{"path", "/tmp/a.md"}, {"n", "3"}}, false,
       "Pre-condition failed for intent 'Guarded'", VerdictCategory::ConscienceCore},
      // The second declaration of a name replaces the first.
      {"Twice", {}, true, "", VerdictCategory::ChannelPolicy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    const Result<Verdict> verdict = engine.verify(c.intent, c.fields);
    ASSERT_OK(verdict);
    EXPECT_EQ(verdict->allowed, c.allowed);
    // value_or maps an absent reason to an empty string, so allowed cases compare against "".
    EXPECT_EQ(verdict->reason.value_or(""), c.reason);
    EXPECT_EQ(verdict->category, c.category);
  }
}

// A denial's reason is exact whatever its length: held inline up to the
// reason's inline capacity (a path of about a hundred bytes fits), on the
// heap beyond it; copies and moves of the verdict keep it.
TEST_F(EngineTest, DenialReasonIsExactInlineAndOnTheHeap) {
  const Engine& engine = this->engine();
  // The path appears twice, raw and normalized; the paths built below are "/etc/" followed by
  // letters, which normalize to themselves.
  const auto path_denial = [](const std::string& path) {
    return "Path '" + path + "' (normalized: '" + path + "') denied by predicate 'path_safety'";
  };
  // fixed is 58 bytes, so a path of p bytes gives a reason of 58 + 2p bytes; at_capacity is the
  // largest p for which that still fits kInlineCapacity (integer division rounds down), and
  // at_capacity + 1 is the first size that must spill to the heap.
  const std::size_t fixed = path_denial("").size();
  const std::size_t at_capacity = (ReasonText::kInlineCapacity - fixed) / 2;
  struct Case {
    const char* name;
    std::size_t path_size;
    bool on_heap;
  };
  const Case cases[] = {
      {"short", std::string_view("/etc/passwd").size(), false},
      {"a hundred bytes", 100, false},
      {"the longest inline", at_capacity, false},
      {"one byte longer", at_capacity + 1, true},
      {"long", 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives a path of exactly path_size bytes; every case keeps path_size at 5 or more so the
    // unsigned subtraction cannot wrap.
    const std::string path = "/etc/" + std::string(c.path_size - 5, 'p');
    const std::string expected = path_denial(path);
    const FieldPair fields[] = {{"path", path}};
    Result<Verdict> verdict = engine.verify("ReadFile", fields);
    ASSERT_OK(verdict);
    ASSERT_FALSE(verdict->allowed);
    ASSERT_TRUE(verdict->reason.has_value());
    EXPECT_EQ(*verdict->reason, expected);
    EXPECT_EQ(verdict->reason->on_heap(), c.on_heap);
    // The copy is taken before the move, so both the copy constructor and the move constructor are
    // checked against the same reason.
    const Verdict copied = *verdict;
    const Verdict moved = std::move(*verdict);
    EXPECT_EQ(copied.reason, expected);
    EXPECT_EQ(moved.reason, expected);
    // A path denial carries the guidance of its ChannelPolicy category.
    EXPECT_EQ(moved.guidance, category_guidance(VerdictCategory::ChannelPolicy));
  }
}

TEST_F(EngineTest, UnknownIntentIsTheOnlyVerifyError) {
  const Engine& engine = this->engine();
  // Lookup is case-sensitive, and the empty name is simply another unknown intent.
  for (const std::string_view name : {"readfile", "READFILE", "", "Nope"}) {
    auto verdict = engine.verify(name, {});
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().text(),
              "[UndefinedFunction] Error: Intent '" + std::string(name) + "' not found in policy");
  }
}

TEST_F(EngineTest, Introspection) {
  const Engine& engine = this->engine();
  using Names = std::vector<std::string>;
  // Listed in sorted name order to match the sorted intents() below. An intent without an effect
  // reports "NOOP"; type texts keep their generic arguments and shapes as written.
  const IntentSignature wants[] = {
      {"Bare", {}, {}, "NOOP", {}},
      {"DeleteFile", {{"path", "String"}}, {}, "WRITE", {}},
      {"Guarded", {}, {}, "READ", {}},
      // An effect name is kept as written; the conscience names are not looked up.
      {"Lower", {}, {}, "read", {"made_up"}},
      {"ReadFile", {{"path", "String"}}, {{"data", "Bytes"}}, "READ", {"path_safety"}},
      // The second declaration of a name replaces the first.
      {"Twice", {}, {}, "NETWORK", {}},
      {"WriteFile",
       {{"path", "String"},
        {"data", "Map<String, [bool]>"},
        {"t", "Tensor[3, n, ?]"},
        {"s", "Sealed<Report>"}},
       {},
       "WRITE",
       {}},
  };
  // No order of intents() is assumed, so it is sorted before comparing.
  Names names = engine.intents();
  std::sort(names.begin(), names.end());
  Names want_names;
  for (const IntentSignature& want : wants) {
    want_names.push_back(want.name);
  }
  EXPECT_EQ(names, want_names);
  for (const IntentSignature& want : wants) {
    SCOPED_TRACE(want.name);
    EXPECT_TRUE(engine.has_intent(want.name));
    const std::optional<IntentSignature> signature = engine.intent_signature(want.name);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(signature->name, want.name);
    EXPECT_EQ(signature->takes, want.takes);
    EXPECT_EQ(signature->gives, want.gives);
    EXPECT_EQ(signature->effect, want.effect);
    EXPECT_EQ(signature->conscience, want.conscience);
  }
  for (const std::string_view name : {"readFile", "", "Nope"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(engine.has_intent(name));
    EXPECT_FALSE(engine.intent_signature(name).has_value());
  }
}

// A catalogue large enough that names share slots of the table's index and
// signatures repeat with small differences: every name is found once, with
// its own signature, and a later declaration replaces an earlier one.
TEST(Engine, LargeCatalogueFindsEveryIntentWithItsOwnSignature) {
  // Types cycle every three indices and effects every two, so neighbouring signatures differ
  // slightly; T7 is declared again at the end with a different field and effect.
  constexpr int kCount = 1000;
  const auto type_of = [](int i) { return i % 3 == 0 ? "String" : "i64"; };
  const auto effect_of = [](int i) { return i % 2 == 0 ? "READ" : "WRITE"; };
  std::string source = "module catalogue {\n";
  for (int i = 0; i < kCount; ++i) {
    source += "intent T" + std::to_string(i) + " { takes: path: " + type_of(i) +
              "; effect: " + effect_of(i) + "; }\n";
  }
  source += "intent T7 { takes: url: String; effect: NETWORK; }\n}";
  const Result<Engine> engine = Engine::from_source(source);
  ASSERT_OK(engine);
  std::vector<std::string> names = engine->intents();
  // The redeclared T7 replaces its first entry, so the count stays at kCount.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kCount));
  std::sort(names.begin(), names.end());
  // On a sorted list, no equal neighbours means no name appears twice.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "T" + std::to_string(i);
    const std::optional<IntentSignature> signature = engine->intent_signature(name);
    ASSERT_TRUE(signature.has_value()) << name;
    const IntentSignature want =
        i == 7 ? IntentSignature{name, {{"url", "String"}}, {}, "NETWORK", {}}
               : IntentSignature{name, {{"path", type_of(i)}}, {}, effect_of(i), {}};
    EXPECT_EQ(signature->takes, want.takes) << name;
    EXPECT_EQ(signature->effect, want.effect) << name;
  }
  // Covers one past the range, a lower case prefix, a bare prefix, a negative index and the empty
  // name.
  for (const std::string_view absent : {"T1000", "t1", "T", "T-1", ""}) {
    EXPECT_FALSE(engine->has_intent(absent)) << absent;
  }
}

TEST(Engine, CompilationReportsTheFirstStageError) {
  struct Case {
    std::string_view source;
    std::string_view error;
  };
  // The first case has the same type error as the second, yet reports the '$' at column 35; the
  // empty source fails at 1:1 on the missing module keyword.
  const Case cases[] = {
      // A lexical error wins over a type error earlier in the source.
      {"module m { fn f() { if 1 { } } } $",
       "[UnexpectedChar] Error at line 1:35: Unexpected character: '$'"},
      {"module m { fn f() { if 1 { } } }",
       "[TypeMismatch] Error at line 1:21: Type mismatch: expected bool, found i64"},
      {"", "[ExpectedToken] Error at line 1:1: Expected 'module', found 'EOF'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const Result<Engine> engine = Engine::from_source(c.source);
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().text(), c.error);
  }
  // An import of a file that does not exist does not fail compilation; the engine just has no
  // intents, so verify fails for any name.
  const Result<Engine> no_intents =
      Engine::from_source("module m { import \"missing/file.odl\"; }");
  ASSERT_OK(no_intents);
  EXPECT_TRUE(no_intents->intents().empty());
  EXPECT_FALSE(no_intents->verify("ReadFile", {}));
}

class EngineFile : public testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time from sharing a
  // directory.
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               ("ordel_engine_test_" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode writes the bytes untranslated; the temporary stream is flushed and closed at the
  // end of the statement, before the path is returned.
  std::string write(std::string_view name, std::string_view content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
};

TEST_F(EngineFile, OpensAFileAndReportsReadFailures) {
  const std::string good = write("good.odl", kPolicy);
  const Result<Engine> engine = Engine::from_file(good);
  ASSERT_OK(engine);
  EXPECT_TRUE(engine->has_intent("ReadFile"));

  // Never written, so reading it must fail.
  const std::string missing = (dir_ / "missing.odl").string();
  // 0xFF can never occur in valid UTF-8, so the file exists but cannot be read as text.
  const std::string bad_utf8 = write("bad.odl", "module m { \xFF }");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {missing, "[HaltUnknown] Error: Failed to read policy file " + missing +
                    ": No such file or directory (os error 2)"},
      {dir_.string(), "[HaltUnknown] Error: Failed to read policy file " + dir_.string() +
                          ": Is a directory (os error 21)"},
      {bad_utf8, "[HaltUnknown] Error: Failed to read policy file " + bad_utf8 +
                     ": stream did not contain valid UTF-8"},
      {std::string("a\0b", 3), "[HaltUnknown] Error: Failed to read policy file " +
                                   std::string("a\0b", 3) +
                                   ": file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the NUL byte so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(c.path));
    const Result<Engine> failed = Engine::from_file(c.path);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), c.error);
  }
  // NUL characters inside a policy are lexical errors, not crashes.
  auto with_nul = Engine::from_file(write("nul.odl", std::string("module m {\0}", 12)));
  ASSERT_FALSE(with_nul);
  // Only the error kind is checked here, not the message text.
  EXPECT_EQ(with_nul.error().kind, ErrorKind::UnexpectedChar);
}

TEST_F(EngineTest, ConcurrentVerificationMatchesSequential) {
  const Engine& engine = this->engine();
  struct Request {
    std::string intent;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  std::vector<Request> requests;
  // Mixes allowed and denied paths, a percent-encoded one, the empty path and a mixed-case
  // traversal, so requests take different routes through pre-conditions and predicates.
  const char* paths[] = {"/tmp/data.txt", "/etc/passwd", "%2Fetc%2Fshadow", "/tmp/a.txt",
                         "/mnt/share/x", "", "/TMP/../Etc"};
  for (const char* intent : {"ReadFile", "WriteFile", "DeleteFile", "Guarded", "Twice"}) {
    for (const char* path : paths) {
      requests.push_back({intent, {{"path", path}, {"n", "4"}, {"URL", "https://x"}}});
    }
  }
  // Builds FieldPair values from the request's own strings, which outlive the verify call.
  const auto run = [&](const Request& r) {
    std::vector<FieldPair> fields;
    for (const auto& [k, v] : r.fields) fields.emplace_back(k, v);
    return engine.verify(r.intent, fields);
  };
  // The sequential results are the reference; each must succeed, or the threads would compare
  // against errors.
  std::vector<Result<Verdict>> expected;
  for (const auto& r : requests) {
    expected.push_back(run(r));
    ASSERT_OK(expected.back());
  }

  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Each thread increments only its own slot, so the counters need no synchronization.
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (std::size_t i = 0; i < requests.size(); ++i) {
          if (!(run(requests[i]) == expected[i])) ++mismatches[t];
        }
      }
    });
  }
  // All threads are joined before mismatches is read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace ordel
