// Throughput of the policy front end on generated policies of 1 MB and 4 MB:
// tokenizing alone, tokenizing + parsing, and tokenizing + parsing +
// checking, and all of that plus the lints. Also reports the peak heap use of
// one run relative to the source size, compiling at 100 KB against 10 MB (the
// cost per byte should not grow with the size), and the heap an opened engine
// keeps relative to its source.
//
// Each iteration frees its tree, and glibc hands freed memory at the top of
// the heap back to the system once it passes its trim threshold (128 KiB by
// default), so every iteration pays the page faults of a first parse, as a
// process that compiles a policy once does. To measure with the heap kept
// instead, run with GLIBC_TUNABLES=glibc.malloc.trim_threshold=1000000000.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "checker/checker.h"
#include "engine/engine.h"
#include "lexer/lexer.h"
#include "lint/lint.h"
#include "parser/parser.h"
#include "policy/policy.h"
#include "policy_gen.h"

namespace ordel::bench {
namespace {

const std::string& policy_of(std::int64_t megabytes) {
  static const std::string one = generate_policy(1 << 20);
  static const std::string four = generate_policy(4 << 20);
  return megabytes == 1 ? one : four;
}

// Measures one extra run outside the timing loop for the heap figures.
template <typename Run>
void report_memory(benchmark::State& state, const std::string& source, Run run) {
  reset_peak();
  const AllocStats before = alloc_stats();
  run();
  const AllocStats after = alloc_stats();
  state.counters["peak_x_source"] =
      static_cast<double>(after.peak_bytes - before.live_bytes) / static_cast<double>(source.size());
  state.counters["allocs_per_KB"] =
      static_cast<double>(after.allocations - before.allocations) / (source.size() / 1024.0);
}

// The lexer alone, as the parser drives it: one token at a time.
void BM_Lex(benchmark::State& state) {
  const std::string& source = policy_of(state.range(0));
  for (auto _ : state) {
    Lexer lexer(source);
    Token token;
    std::size_t count = 0;
    while (lexer.next_into(token) && token.kind != TokenKind::Eof) {
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// tokenize(): the whole token list materialised.
void BM_Tokenize(benchmark::State& state) {
  const std::string& source = policy_of(state.range(0));
  for (auto _ : state) {
    auto tokens = tokenize(source);
    benchmark::DoNotOptimize(tokens);
    if (!tokens) state.SkipWithError(tokens.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
  report_memory(state, source, [&] { benchmark::DoNotOptimize(tokenize(source)); });
}

void BM_TokenizeParse(benchmark::State& state) {
  const std::string& source = policy_of(state.range(0));
  for (auto _ : state) {
    auto module = parse_source(source);
    benchmark::DoNotOptimize(module);
    if (!module) state.SkipWithError(module.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
  report_memory(state, source, [&] { benchmark::DoNotOptimize(parse_source(source)); });
  if (auto module = parse_source(source)) {
    state.counters["tree_x_source"] =
        static_cast<double>(module->arena->reserved_bytes()) / static_cast<double>(source.size());
  }
}

void BM_TokenizeParseCheck(benchmark::State& state) {
  const std::string& source = policy_of(state.range(0));
  const auto run = [&] {
    auto module = parse_source(source);
    if (!module) return false;
    Checker checker;
    return checker.check_module(*module).has_value();
  };
  for (auto _ : state) {
    if (!run()) state.SkipWithError("the generated policy does not check");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
  report_memory(state, source, [&] { benchmark::DoNotOptimize(run()); });
}

// What `ordel check` does per file: compile, then every lint over the tree.
void BM_TokenizeParseCheckLint(benchmark::State& state) {
  const std::string& source = policy_of(state.range(0));
  for (auto _ : state) {
    auto findings = lint_source(source, LintOptions{});
    benchmark::DoNotOptimize(findings);
    if (!findings) state.SkipWithError(findings.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// compile_policy at 100 KB and at 10 MB: compare the bytes per second.
void BM_CompilePolicy(benchmark::State& state) {
  static const std::string small = generate_policy(100 << 10);
  static const std::string large = generate_policy(10 << 20);
  const std::string& source = state.range(0) == 0 ? small : large;
  for (auto _ : state) {
    auto policy = compile_policy(source);
    benchmark::DoNotOptimize(policy);
    if (!policy) state.SkipWithError(policy.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// The heap an opened engine holds for a catalogue of 10,000 one-line intents.
void BM_EngineHeldMemory(benchmark::State& state) {
  static const std::string source = generate_one_line_intents(10000);
  std::size_t held = 0;
  for (auto _ : state) {
    const AllocStats before = alloc_stats();
    auto engine = Engine::from_source(source);
    if (!engine) {
      state.SkipWithError(engine.error().text().c_str());
      break;
    }
    held = alloc_stats().live_bytes - before.live_bytes;
    benchmark::DoNotOptimize(engine);
  }
  state.counters["held_x_source"] = static_cast<double>(held) / static_cast<double>(source.size());
  state.counters["held_bytes_per_intent"] = static_cast<double>(held) / 10000.0;
}

BENCHMARK(BM_Lex)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tokenize)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeParse)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeParseCheck)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeParseCheckLint)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompilePolicy)->ArgName("10MB")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineHeldMemory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ordel::bench

BENCHMARK_MAIN();
