// Lints and explains arbitrary bytes as a policy. Text that is not UTF-8 is
// refused before compiling, as in the compile harness.
//
// Checked: linting gives exactly the compile error of compiling, or findings
// that name a known lint, carry a message and point inside the source, in
// source order; linting again gives the same findings. For a policy that
// compiles, the explaining verification of each intent returns the verdict
// verify returns, decided by a pre-condition it lists, a predicate it lists,
// or the default denial.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "fuzz_support.h"
#include "lint/lint.h"
#include "text/utf8.h"

namespace {

using ordel_fuzz::require;

// Requests every intent is explained with: none, and one that each
// predicate reads from, with colliding keys.
constexpr ordel::FieldPair kFields[] = {
    {"path", "/workspace/../etc/passwd"}, {"PATH", "/tmp/x"},   {"url", "https://example.com/"},
    {"authorized", "true"},               {"command", "ls"},    {"verified", "false"},
    {"n", "3"},                           {"x", "abc"},
};

constexpr std::size_t kMaxIntentsExplained = 32;

void check_findings(const std::vector<ordel::Finding>& findings, std::string_view source) {
  std::uint64_t previous_start = 0;
  for (const ordel::Finding& finding : findings) {
    require(ordel::find_lint(ordel::lint_name(finding.lint)) == finding.lint,
            "a finding names a known lint");
    require(!finding.message.empty(), "a finding has a message");
    require(finding.span.start <= finding.span.end && finding.span.end <= source.size(),
            "a finding points inside the source");
    require(finding.span.line >= 1 && finding.span.col >= 1, "positions count from 1");
    require(finding.span.start >= previous_start, "findings come in source order");
    previous_start = finding.span.start;
  }
}

bool decided_by_a_listed_step(const ordel::Explanation& explanation) {
  if (explanation.decided_by == "default-deny") {
    return true;
  }
  for (const auto& pre : explanation.pre_conditions) {
    if (explanation.decided_by == "pre " + std::to_string(pre.index)) {
      return true;
    }
  }
  for (const auto& predicate : explanation.predicates) {
    if (explanation.decided_by == predicate.name) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  if (!ordel::text::is_valid_utf8(source)) {
    return -1;
  }
  const auto findings = ordel::lint_source(source, ordel::LintOptions{});
  const ordel::Result<ordel::Engine> engine = ordel::Engine::from_source(source);
  require(findings.has_value() == engine.has_value(), "linting compiles as compiling does");
  if (!engine) {
    require(findings.error().text() == engine.error().text(), "the same compile error");
    return 0;
  }
  check_findings(*findings, source);
  require(ordel::lint_source(source, ordel::LintOptions{.channels_declared = true}).has_value(),
          "linting with channels declared compiles too");
  require(ordel::lint_source(source, ordel::LintOptions{}) == findings, "linting again agrees");

  std::vector<std::string> names = engine->intents();
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size() && i < kMaxIntentsExplained; ++i) {
    for (const std::span<const ordel::FieldPair> fields :
         {std::span<const ordel::FieldPair>{}, std::span<const ordel::FieldPair>(kFields)}) {
      const ordel::Result<ordel::Verdict> verdict = engine->verify(names[i], fields);
      const ordel::Result<ordel::Explanation> explanation = engine->explain(names[i], fields);
      require(verdict.has_value() && explanation.has_value(), "a known intent verifies");
      require(explanation->verdict == *verdict, "explain agrees with verify");
      if (!verdict->allowed) {
        require(decided_by_a_listed_step(*explanation), "a denial names a step it lists");
      }
    }
  }
  return 0;
}
