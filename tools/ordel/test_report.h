// What `ordel test` found, and its renderings: the failures for people,
// JUnit XML for CI systems, JSON for tools, and the coverage of each policy
// by its cases.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "report/json.h"
#include "test_file.h"

namespace ordel::cli {

struct CaseOutcome {
  std::size_t index = 0;  // into the file's cases
  Explanation explanation;
  // What differs from the expectation; empty when the case passed.
  std::vector<std::string> mismatches;

  [[nodiscard]] bool passed() const { return mismatches.empty(); }
};

struct FileOutcome {
  std::string path;
  // Set when the file is malformed (or its policy cannot be opened); then
  // no case ran.
  std::optional<std::string> error;
  PolicyTestFile file;
  std::vector<CaseOutcome> cases;
};

// Verifies the request of `test` on `engine` and compares the outcome.
[[nodiscard]] CaseOutcome run_case(const Engine& engine, const PolicyTestCase& test,
                                   std::size_t index);

// The expectation, the verdict, the mismatches and the derivation of a
// failed case, lines without indentation, ending in a line feed.
[[nodiscard]] std::string failure_text(const PolicyTestCase& test, const CaseOutcome& outcome);

// `text` with every line indented by `indent`.
[[nodiscard]] std::string indented(std::string_view text, std::string_view indent);

// The run as a JUnit XML document: one <testsuite> per file.
[[nodiscard]] std::string junit_xml(const std::vector<FileOutcome>& files);

// `text` made fit for XML element text, or an attribute value: invalid
// UTF-8 and characters XML cannot hold become U+FFFD, markup characters
// become references, and so do line breaks and tabs in an attribute.
[[nodiscard]] std::string xml_escape(std::string_view text, bool in_attribute);

// How the cases exercised each policy, intent by intent.
class CoverageTally {
 public:
  // Counts one verified case of the policy at `policy` (`key` identifies
  // the file whatever its spelling).
  void add(const std::string& key, const std::string& policy, const Engine& engine,
           const Explanation& explanation);

  [[nodiscard]] std::string text() const;
  [[nodiscard]] Json json() const;

 private:
  struct PreCondition {
    std::uint64_t line = 0;
    std::uint64_t col = 0;
    std::string text;
    std::uint64_t seen_true = 0;
    std::uint64_t seen_false = 0;
    std::uint64_t seen_error = 0;
  };
  struct Predicate {
    std::string name;
    std::uint64_t applied = 0;
    std::uint64_t allowed = 0;
    std::uint64_t denied = 0;
    std::uint64_t decided = 0;
  };
  struct Intent {
    std::uint64_t cases = 0;
    std::vector<PreCondition> pre_conditions;
    std::vector<Predicate> predicates;  // in evaluation order
    std::map<std::string, std::uint64_t> decided_by;
  };
  struct Policy {
    std::string path;
    std::vector<std::string> intents;  // every intent, sorted
    std::map<std::string, Intent> tested;
  };
  std::map<std::string, Policy> policies_;  // by key

  [[nodiscard]] std::vector<const Policy*> sorted() const;
};

// The run as one JSON object: {"passed", "failed", "malformed", "files"},
// and "coverage" when `coverage` is given.
[[nodiscard]] Json results_json(const std::vector<FileOutcome>& files,
                                const CoverageTally* coverage);

}  // namespace ordel::cli
