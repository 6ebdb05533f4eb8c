// `ordel help [COMMAND]`: the help of the tool, or of one of its commands,
// as "--help" shows it.
#include <memory>

#include "cli.h"
#include "command.h"

namespace ordel::cli {
namespace {

int run_help(const CLI::App& root, const std::optional<std::string>& topic) {
  if (!topic) {
    write_text(stdout, help_text(root));
    return kExitOk;
  }
  for (const CLI::App* command : root.get_subcommands({})) {
    if (command->get_name() == *topic) {
      write_text(stdout, help_text(*command));
      return kExitOk;
    }
  }
  print_error("unknown command " + quote(*topic) + " (see 'ordel --help')");
  return kExitError;
}

}  // namespace

void add_help(CLI::App& root, Action& action) {
  CLI::App* command = add_command(root, "help", "Shows the help of the tool, or of COMMAND.", "");
  auto topic = std::make_shared<std::optional<std::string>>();
  command->add_option("command", *topic, "a command of the tool")->type_name("COMMAND");
  command->callback([&root, topic, &action] {
    action = [&root, topic] { return run_help(root, *topic); };
  });
}

}  // namespace ordel::cli
