// `ordel`: checks, evaluates and inspects policies from the command line.
//
// Assembles the commands and keeps every fault inside the process: no
// exception leaves main, and every failure ends in a message on standard
// error and exit status 2.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/version.h"
#include "cli.h"
#include "command.h"

namespace {

constexpr char kDescription[] = "Checks, evaluates and inspects Ordel policies (.odl files).";

constexpr char kDetails[] =
    R"text("ordel COMMAND --help" or "ordel help COMMAND" describes a command.

Exit status: 0 on success; 1 when a policy does not compile (check; with
--strict also when a warning remains), the request is denied (verify), a
recorded verdict changed (replay) or a case failed (test); 2 on bad usage,
unreadable input, an unknown intent, a malformed test file or an internal
fault, which is reported in one line on standard error.
)text";

int run(const std::vector<std::string>& args) {
  using namespace ordel::cli;
  CLI::App root(kDescription, "ordel");
  prepare_root(root, kDetails);
  bool version = false;
  add_flag(root, "--version", version,
           "show the version of the tool, which is that of the C\n"
           "interface, and of the policy language, as\n"
           "\"ordel VERSION (ordel-lang LANGUAGE_VERSION)\"");
  Action action;
  add_check(root, action);
  add_verify(root, action);
  add_intents(root, action);
  add_replay(root, action);
  add_describe(root, action);
  add_test(root, action);
  add_hook(root, action);
  add_init(root, action);
  add_help(root, action);

  if (const auto answered = parse_command_line(root, args)) {
    return *answered;
  }
  if (version) {
    std::string text = ordel::kToolVersionText;
    text += '\n';
    write_text(stdout, text);
    return kExitOk;
  }
  if (!action) {
    write_text(stderr, help_text(root));
    return kExitError;
  }
  return action();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int status = run(args);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      ordel::cli::print_error("cannot write to standard output");
      return ordel::cli::kExitError;
    }
    return status;
  } catch (const std::exception& fault) {
    // Allocation failures, or a command-line definition CLI11 refuses;
    // report without allocating.
    std::fputs("ordel: internal error: ", stderr);
    std::fputs(fault.what(), stderr);
    std::fputc('\n', stderr);
  } catch (...) {
    std::fputs("ordel: internal error\n", stderr);
  }
  return ordel::cli::kExitError;
}
