// Policy test files (`*.odltest.toml`): the policy they test, the channels
// its host declares and the cases, each a request with the verdict it must
// get. The format is described in docs/policy-tests.md.
//
// Reading is in two steps: read_test_file() checks everything the file says
// on its own (TOML syntax, known keys, types, field conversion); once the
// policy is open, check_cases() checks what needs the policy (the intents
// exist, a "pre N" names one of the intent's pre-conditions). Every error is
// one message that starts with "PATH:LINE:" where a line is known and names
// the case and key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "command.h"
#include "engine/engine.h"

namespace ordel::cli {

struct PolicyTestCase {
  std::string name;
  std::uint64_t line = 0;  // of the case's table, from 1; 0 when unknown
  std::string intent;
  // In the order the file writes them; values converted to text.
  std::vector<std::pair<std::string, std::string>> fields;
  bool expect_allow = false;
  std::optional<std::string> category;
  std::optional<std::string> reason_contains;
  std::optional<std::string> decided_by;
};

struct PolicyTestFile {
  std::string path;    // as given or found
  std::string policy;  // the policy's path, relative to the test file's folder
  ChannelArgs channels;
  std::vector<PolicyTestCase> cases;
  // Of the keys `policy` and `channels`, for messages; 0 when unknown.
  std::uint64_t policy_line = 0;
  std::uint64_t channels_line = 0;
};

// Reads and checks the test file at `path`.
[[nodiscard]] CliResult<PolicyTestFile> read_test_file(const std::string& path);

// Checks the cases of `file` against the opened policy.
[[nodiscard]] CliResult<void> check_cases(const PolicyTestFile& file, const Engine& engine);

// The field text of a TOML float as Python's repr() writes it, which is how
// the `ordel` package converts a float argument ("1.0", "1e+16", "-0.0").
// Nothing for NaN and the infinities, which have no JSON number text.
[[nodiscard]] std::optional<std::string> float_field_text(double value);

}  // namespace ordel::cli
