// `ordel test [PATH...] [--coverage] [--format text|junit|json] [--json]
// [--verbose]`: runs the cases of policy test files and reports those whose
// verdict differs from the expectation.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "cli.h"
#include "command.h"
#include "engine/engine.h"
#include "test_file.h"
#include "test_report.h"

namespace ordel::cli {
namespace {

constexpr char kTestSummary[] =
    "Runs the cases of policy test files (*.odltest.toml) and reports the failures.";

constexpr char kTestDetails[] =
    R"text(Each PATH is a test file, or a folder searched (with its subfolders, except
hidden ones) for files named *.odltest.toml; without PATH, the current
folder. The files run in byte order of their paths, the cases of a file in
the order it writes them. The format of a test file is described in
docs/policy-tests.md.

Output: each failed case with its file and line, its name, what it
expected, the verdict and deciding step, what differs, and the derivation
(as verify --explain shows it); with --verbose also a line for each passed
case; with --coverage, for each policy and each intent its cases touched,
how often each pre-condition was true, false or failed with an error, what
each conscience predicate allowed, denied and decided, the deciding steps,
and the intents no case touched; last "N passed, M failed". A malformed
test file is reported on standard error with its line and runs no case.
--format junit prints a JUnit XML document instead (a malformed file is a
test suite with an error), --format json (or --json) one JSON object.

Exit status: 0 when every case passed, 1 when one failed, 2 when a test
file is malformed or unreadable, its policy does not compile, or on bad
usage.
)text";

// A name must be longer than this suffix to count, so a file named just ".odltest.toml" is
// skipped.
constexpr std::string_view kTestFileSuffix = ".odltest.toml";

struct TestArgs {
  std::vector<std::string> paths;
  std::string format = "text";
  bool json = false;
  bool coverage = false;
  bool verbose = false;
};

// The test files a folder holds, below hidden folders excepted.
CliResult<std::vector<std::string>> files_under(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code error;
  // The error_code forms keep a folder that cannot be opened or read from throwing; any such error
  // ends the loop and is reported below.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                      error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code kind_error;
    if (entry.is_directory(kind_error)) {
      // A hidden folder is not descended into, but the folders and files of its parent are still
      // visited.
      if (name.starts_with('.')) it.disable_recursion_pending();
      continue;
    }
    if (name.size() > kTestFileSuffix.size() && name.ends_with(kTestFileSuffix) &&
        entry.is_regular_file(kind_error)) {
      // Normalizing makes "./a/../b.odltest.toml" and "b.odltest.toml" the same text, with forward
      // slashes, so sorting and removing duplicates can match them.
      found.push_back(entry.path().lexically_normal().generic_string());
    }
  }
  if (error) {
    return std::unexpected("cannot search " + quote(folder) + ": " + error.message());
  }
  return found;
}

// The files the arguments name, sorted, each once.
CliResult<std::vector<std::string>> test_files(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code error;
    // A path that is not a directory, including one whose check fails, is kept as a file so that
    // reading it later reports the real error.
    if (!std::filesystem::is_directory(path, error)) {
      // A file, or something that is not there: reading it says which.
      files.push_back(path);
      continue;
    }
    auto found = files_under(path);
    if (!found) return std::unexpected(found.error());
    // A folder with no test files is an error rather than zero cases.
    if (found->empty()) {
      return std::unexpected("no test files (*" + std::string(kTestFileSuffix) + ") under " +
                             quote(path));
    }
    files.insert(files.end(), found->begin(), found->end());
  }
  std::sort(files.begin(), files.end());
  // Duplicates are removed only after sorting, and only where the spellings match exactly.
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// "PATH:LINE: ", or "PATH: " without a line.
std::string at_line(const std::string& path, std::uint64_t line) {
  // A line of 0 stands for no line and omits it.
  return line == 0 ? path + ": " : path + ':' + std::to_string(line) + ": ";
}

// Reads one test file, opens its policy and runs its cases.
FileOutcome run_file(const std::string& path, CoverageTally& coverage) {
  // When error is set the file ran no case, so cases stays empty.
  FileOutcome outcome;
  outcome.path = path;
  auto file = read_test_file(path);
  if (!file) {
    outcome.error = std::move(file).error();
    return outcome;
  }
  outcome.file = std::move(*file);
  const PolicyTestFile& tests = outcome.file;
  auto options = engine_options(tests.channels.prefixes, tests.channels.addresses);
  if (!options) {
    outcome.error = at_line(path, tests.channels_line) + "channels: " + options.error();
    return outcome;
  }
  const auto engine = Engine::from_file(tests.policy, std::move(*options));
  if (!engine) {
    outcome.error =
        at_line(path, tests.policy_line) + "policy: " + located_error(tests.policy, engine.error());
    return outcome;
  }
  // The cases are checked against the engine before any runs, so a malformed file runs none of
  // them.
  if (auto checked = check_cases(tests, *engine); !checked) {
    outcome.error = std::move(checked).error();
    return outcome;
  }
  std::error_code error;
  // Files that name one policy by different paths share one coverage entry; if the path cannot be
  // resolved, the path as written is the key.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(tests.policy, error);
  const std::string key = error ? tests.policy : canonical.string();
  for (std::size_t index = 0; index < tests.cases.size(); ++index) {
    CaseOutcome ran = run_case(*engine, tests.cases[index], index);
    // A case with an empty intent adds nothing to coverage.
    if (!ran.explanation.intent.empty()) {
      coverage.add(key, tests.policy, *engine, ran.explanation);
    }
    outcome.cases.push_back(std::move(ran));
  }
  return outcome;
}

std::string results_text(const std::vector<FileOutcome>& files, const CoverageTally* coverage,
                         bool verbose, std::uint64_t passed, std::uint64_t failed) {
  std::string out;
  for (const FileOutcome& file : files) {
    for (const CaseOutcome& outcome : file.cases) {
      // Each case outcome carries the index of its case in the file, which finds its name and
      // line.
      const PolicyTestCase& test = file.file.cases[outcome.index];
      const std::string where = file.path + ':' + std::to_string(test.line) + ": " + test.name;
      if (outcome.passed()) {
        if (verbose) out += "ok   " + where + '\n';
        continue;
      }
      out += "FAIL " + where + '\n' + indented(failure_text(test, outcome), "  ") + '\n';
    }
  }
  if (coverage != nullptr) out += coverage->text();
  out += std::to_string(passed) + " passed, " + std::to_string(failed) + " failed\n";
  return out;
}

int run_test(const TestArgs& args) {
  std::string format = args.format;
  // --json may only combine with the default or an explicit json format; "--json --format junit"
  // is refused.
  if (args.json) {
    if (format != "text" && format != "json") {
      print_error("test: --json and --format " + format + " exclude each other");
      return kExitError;
    }
    format = "json";
  }
  if (args.coverage && format == "junit") {
    print_error("test: JUnit XML holds no coverage; use --coverage with --format text or json");
    return kExitError;
  }
  // Without PATH the current folder is searched.
  const std::vector<std::string> paths =
      args.paths.empty() ? std::vector<std::string>{"."} : args.paths;
  const auto files = test_files(paths);
  if (!files) {
    print_error(files.error());
    return kExitError;
  }

  CoverageTally coverage;
  std::vector<FileOutcome> outcomes;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  bool malformed = false;
  // A malformed file does not stop the run; the remaining files still run and report.
  for (const std::string& path : *files) {
    FileOutcome outcome = run_file(path, coverage);
    if (outcome.error) {
      print_error(*outcome.error);
      malformed = true;
    }
    for (const CaseOutcome& ran : outcome.cases) (ran.passed() ? passed : failed) += 1;
    outcomes.push_back(std::move(outcome));
  }

  const CoverageTally* shown = args.coverage ? &coverage : nullptr;
  if (format == "junit") {
    write_text(stdout, junit_xml(outcomes));
  } else if (format == "json") {
    write_text(stdout, json_text(results_json(outcomes, shown), 2) + '\n');
  } else {
    write_text(stdout, results_text(outcomes, shown, args.verbose, passed, failed));
  }
  // A malformed file outranks failed cases: one of each gives 2, not 1.
  return malformed ? kExitError : failed > 0 ? kExitFailed : kExitOk;
}

}  // namespace

void add_test(CLI::App& root, Action& action) {
  CLI::App* command = add_command(root, "test", kTestSummary, kTestDetails);
  // The shared_ptr keeps the arguments alive for the action, which main runs after parsing and
  // only when test is the chosen command.
  auto args = std::make_shared<TestArgs>();
  add_arguments(*command, "paths", "PATH", args->paths,
                "a test file, or a folder to search for\n"
                "*.odltest.toml files (default: the current folder)");
  add_flag(*command, "--coverage", args->coverage,
           "also show, per policy and intent, what the cases\n"
           "exercised and which intents no case touched");
  add_choice_option(*command, "--format", {"text", "junit", "json"}, args->format,
                    "the output: text (default), a JUnit XML document,\n"
                    "or one JSON object");
  add_flag(*command, "--json", args->json, "the same as --format json");
  add_flag(*command, "--verbose", args->verbose, "also list the cases that passed");
  command->callback([args, &action] { action = [args] { return run_test(*args); }; });
}

}  // namespace ordel::cli
