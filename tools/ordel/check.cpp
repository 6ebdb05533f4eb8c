// `ordel check POLICY...`: compiles each policy and reports its outcome.
#include <memory>

#include "base/file.h"
#include "base/number_text.h"
#include "cli.h"
#include "command.h"
#include "engine/engine.h"
#include "text/utf8.h"

namespace ordel::cli {
namespace {

constexpr char kCheckSummary[] = "Compiles policies and reports the first error of each.";

constexpr char kCheckDetails[] =
    R"text(Compiling lexes, parses and type-checks. Each file is reported on standard
output, in the order given:
  PATH: ok (N intents)
  PATH:LINE:COL: [Kind] message     then the source line and a caret under COL
  PATH: [Kind] message              for an error without a source position
Lines and columns count from 1; columns count characters, not bytes. A
compilation stops at its first error, so each failing file shows one error.

Exit status: 0 when every policy compiles, 1 when any does not, 2 on bad
usage.
)text";

std::string ok_line(std::string_view path, std::size_t intents) {
  std::string out(path);
  out += ": ok (";
  append_number(out, intents);
  out += intents == 1 ? " intent)\n" : " intents)\n";
  return out;
}

// Compiles one policy and prints its outcome; true when it compiled.
bool check_one(const std::string& path) {
  const auto engine = Engine::from_file(path);
  if (engine) {
    write_text(stdout, ok_line(path, engine->intents().size()));
    return true;
  }
  const PolicyError& error = engine.error();
  std::string report = located_error(path, error);
  report += '\n';
  if (error.span && error.span->line != 0) {
    // The engine keeps no source text; read the file again for the excerpt.
    // A file that changed in between may no longer have the line.
    const auto source = read_whole_file(path);
    if (source && text::is_valid_utf8(*source)) {
      if (auto excerpt = source_excerpt(*source, error.span->line, error.span->col)) {
        report += *excerpt;
        report += '\n';
      }
    }
  }
  write_text(stdout, report);
  return false;
}

int run_check(const std::vector<std::string>& paths) {
  bool all_compiled = true;
  for (const std::string& path : paths) {
    if (!check_one(path)) {
      all_compiled = false;
    }
  }
  return all_compiled ? kExitOk : kExitFailed;
}

}  // namespace

void add_check(CLI::App& root, Action& action) {
  CLI::App* command = add_command(root, "check", kCheckSummary, kCheckDetails);
  auto paths = std::make_shared<std::vector<std::string>>();
  add_arguments(*command, "policies", "POLICY", *paths, "a policy file")->required();
  command->callback([paths, &action] { action = [paths] { return run_check(*paths); }; });
}

}  // namespace ordel::cli
