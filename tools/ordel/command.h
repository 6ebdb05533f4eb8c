// The command-line structure of `ordel`, on CLI11: the root command, the
// subcommands that each source file adds to it, the help layout they share,
// and the translation of parse failures into the tool's usage errors.
//
// Each subcommand lives in its own file and is added by a registration
// function, `void add_NAME(CLI::App& root, Action& action)`, which declares
// its arguments and options with their help beside them and, through the
// subcommand's callback, sets `action` when that subcommand is chosen.
//
// Conventions every command follows:
//  - A positional is shown in usage, help and messages by its type name:
//    `add_option("policy", policy)->type_name("POLICY")`.
//  - Flags, value options and a trailing list of arguments are added with
//    the helpers below, so that each argument reaches the command exactly as
//    given and misuse gets the tool's own wording.
//  - Options hidden from help have the empty group.
//
// CLI11 reports failures by throwing; parse_command_line() catches them all,
// so no exception leaves the parse.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace ordel::cli {

// The work of the chosen command, run once the whole command line has
// parsed; returns the process exit code.
using Action = std::function<int()>;

// The registration functions, one per subcommand file.
void add_check(CLI::App& root, Action& action);
void add_verify(CLI::App& root, Action& action);
void add_intents(CLI::App& root, Action& action);
void add_replay(CLI::App& root, Action& action);
void add_describe(CLI::App& root, Action& action);
void add_test(CLI::App& root, Action& action);
void add_hook(CLI::App& root, Action& action);
void add_init(CLI::App& root, Action& action);
void add_help(CLI::App& root, Action& action);

// Sets up `root`, the command `ordel` itself: the help layout and help flag
// that every subcommand added afterwards inherits, `details` as the text
// after its options, and at most one subcommand per command line. Call it
// before adding subcommands.
void prepare_root(CLI::App& root, std::string details);

// Adds the subcommand `name` to `root`. `summary` is one sentence, shown in
// the root's list of commands and under the subcommand's usage line;
// `details` follows the subcommand's options in its help (what it prints,
// its exit status).
CLI::App* add_command(CLI::App& root, std::string name, std::string summary, std::string details);

// Adds the flag `name` ("--json"). Giving it a value ("--json=yes") is an
// error; giving it more than once is not.
CLI::Option* add_flag(CLI::App& command, std::string name, bool& value, std::string description);

// Adds the option `name` that takes one value, as "--name VALUE" or
// "--name=VALUE", at most once. `placeholder` stands for the value in help.
CLI::Option* add_value_option(CLI::App& command, std::string name, std::string placeholder,
                              std::optional<std::string>& value, std::string description);

// Adds the option `name` that takes one of `choices` as its value, at most
// once; help shows the choices as its placeholder ("text|json|sarif"). Any
// other value is a usage error that names the choices. `value` keeps its
// initial content when the option is not given.
CLI::Option* add_choice_option(CLI::App& command, std::string name,
                               std::vector<std::string> choices, std::string& value,
                               std::string description);

// Judges one value of an option: the message of the usage error it makes,
// or nothing when the value is accepted.
using ValueCheck = std::function<std::optional<std::string>(const std::string& value)>;

// Adds the option `name` that takes one value each time it is given and
// may be given any number of times; `values` receives them in order. With
// `check`, each value is judged as the command line is parsed.
CLI::Option* add_repeated_option(CLI::App& command, std::string name, std::string placeholder,
                                 std::vector<std::string>& values, std::string description,
                                 ValueCheck check = {});

// The channels a host declares, as `--channel PREFIX` and
// `--channel-address ADDRESS` give them (both repeatable).
struct ChannelArgs {
  std::vector<std::string> prefixes;
  std::vector<std::string> addresses;
};
void add_channel_options(CLI::App& command, ChannelArgs& channels);

// Adds, after the other positionals of `command`, the positional that takes
// every remaining argument, each exactly as given (CLI11 would otherwise
// split an argument like "[a,b]" into two). `type_name` is how it is shown.
CLI::Option* add_arguments(CLI::App& command, std::string name, std::string type_name,
                           std::vector<std::string>& values, std::string description);

// The help text of `command` (the root or a subcommand): usage line,
// summary, arguments, options, then its details.
[[nodiscard]] std::string help_text(const CLI::App& command);

// Parses the arguments after the program name into `root` and the
// subcommand they choose. Returns the exit code when the command line is
// already answered: help shown on standard output (0), or a usage error
// reported on standard error (2). A help request wins over a usage error.
// Returns nothing when the parse succeeded and the chosen action should run.
[[nodiscard]] std::optional<int> parse_command_line(CLI::App& root,
                                                    std::span<const std::string> args);

}  // namespace ordel::cli
