// Worst-case cost per byte of field of the pre-condition built-ins that scan
// a text an agent supplies: `matches` with patterns at the repetition limit
// on the subjects that defeat RE2's DFA, and `contains` with both operands
// from fields. Read the bytes_per_second counter: 1e9 / it is ns per byte.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "engine/engine.h"

namespace ordel::bench {
namespace {

constexpr std::size_t kSubjectBytes = 64 * 1024;

std::string random_ab() {
  std::mt19937 rng(1);
  std::string text(kSubjectBytes, 'a');
  for (auto& c : text) c = (rng() & 1) ? 'a' : 'b';
  return text;
}

std::string repeated(std::string_view unit) {
  std::string text;
  while (text.size() < kSubjectBytes) text += unit;
  return text;
}

void match_loop(benchmark::State& state, std::string_view pre, std::vector<FieldPair> fields) {
  const std::string source =
      "module m { intent T { effect: READ; pre: " + std::string(pre) + "; } }";
  auto engine = Engine::from_source(source);
  if (!engine) {
    state.SkipWithError(engine.error().text().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (const auto& [key, value] : fields) bytes += value.size();
  for (auto _ : state) {
    auto verdict = engine->verify("T", fields);
    benchmark::DoNotOptimize(verdict);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_MatchesExponentialDfa(benchmark::State& state) {
  static const std::string subject = random_ab();
  match_loop(state, "matches(s, \"[ab]*a[ab]{300}c\")", {{"s", subject}});
}

void BM_MatchesTwoWideWindows(benchmark::State& state) {
  static const std::string subject = repeated("x");
  match_loop(state, "matches(s, \".{0,150}x.{0,150}y\")", {{"s", subject}});
}

void BM_MatchesWordWindow(benchmark::State& state) {
  static const std::string subject = repeated("ab");
  match_loop(state, "matches(s, \"\\\\w{0,300}z\")", {{"s", subject}});
}

void BM_MatchesTypicalPattern(benchmark::State& state) {
  static const std::string subject = repeated("/workspace/src/");
  match_loop(state, "matches(s, \"\\\\.(env|pem|key)$\")", {{"s", subject}});
}

void BM_ContainsPeriodicFields(benchmark::State& state) {
  static const std::string haystack = repeated("a");
  static const std::string needle = [] {
    std::string text(8 * 1024, 'a');
    text.back() = 'b';
    return text;
  }();
  match_loop(state, "contains(s, t)", {{"s", haystack}, {"t", needle}});
}

BENCHMARK(BM_MatchesExponentialDfa);
BENCHMARK(BM_MatchesTwoWideWindows);
BENCHMARK(BM_MatchesWordWindow);
BENCHMARK(BM_MatchesTypicalPattern);
BENCHMARK(BM_ContainsPeriodicFields);

}  // namespace
}  // namespace ordel::bench

BENCHMARK_MAIN();
