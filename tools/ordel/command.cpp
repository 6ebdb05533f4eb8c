// The command-line structure on CLI11: help layout, argument helpers, and
// the translation of CLI11's parse failures into the tool's usage errors.
#include "command.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "cli.h"

namespace ordel::cli {
namespace {

// A misuse found while parsing, worded by the tool; what() is the message
// shown after "ordel: ".
class UsageError : public CLI::ParseError {
 public:
  explicit UsageError(std::string message)
      : CLI::ParseError("UsageError", std::move(message), kExitError) {}
};

// Labels up to this width share their line with the description, which
// starts in column kDescriptionColumn; a longer label puts it on the next
// line.
constexpr std::size_t kLabelWidth = 20;
constexpr std::size_t kDescriptionColumn = 2 + kLabelWidth + 2;

bool is_hidden(const CLI::Option* option) { return option->get_group().empty(); }

bool takes_value(const CLI::Option& option) { return option.get_items_expected_max() > 0; }

bool is_repeatable(const CLI::Option& option) { return option.get_items_expected_max() > 1; }

// "ordel", "ordel verify": the words that run `command`.
std::string command_path(const CLI::App& command) {
  std::string path = command.get_name();
  for (const CLI::App* parent = command.get_parent(); parent != nullptr;
       parent = parent->get_parent()) {
    path = parent->get_name() + ' ' + path;
  }
  return path;
}

// A positional as usage and messages show it: "POLICY", "KEY=VALUE...".
std::string positional_label(const CLI::Option& option) {
  std::string label = option.get_type_name();
  if (is_repeatable(option)) {
    label += "...";
  }
  return label;
}

// An option as its help row shows it: "-h, --help", "--fields-json FILE|-".
std::string option_label(const CLI::Option& option) {
  std::string label;
  for (const std::string& name : option.get_snames()) {
    label += label.empty() ? "-" : ", -";
    label += name;
  }
  for (const std::string& name : option.get_lnames()) {
    label += label.empty() ? "--" : ", --";
    label += name;
  }
  if (takes_value(option)) {
    label += ' ';
    label += option.get_type_name();
  }
  return label;
}

// What follows the command's path on its usage line.
std::string usage_arguments(const CLI::App& command) {
  if (!command.get_subcommands({}).empty()) {
    return "COMMAND [ARGUMENTS]";
  }
  std::string out;
  const auto append = [&out](std::string_view part) {
    if (!out.empty()) {
      out += ' ';
    }
    out += part;
  };
  for (const CLI::Option* option : command.get_options()) {
    if (!is_hidden(option) && option->get_positional()) {
      const std::string label = positional_label(*option);
      append(option->get_required() ? label : '[' + label + ']');
    }
  }
  for (const CLI::Option* option : command.get_options()) {
    if (!is_hidden(option) && !option->get_positional() && option != command.get_help_ptr()) {
      std::string label = option->get_name();
      if (takes_value(*option)) {
        label += ' ';
        label += option->get_type_name();
      }
      append('[' + label + ']');
    }
  }
  return out;
}

// "  LABEL    description", the description's later lines indented to the
// same column.
void append_row(std::string& out, std::string_view label, std::string_view description) {
  out += "  ";
  out += label;
  if (label.size() > kLabelWidth) {
    out += '\n';
    out.append(kDescriptionColumn, ' ');
  } else {
    out.append(kDescriptionColumn - 2 - label.size(), ' ');
  }
  for (const char c : description) {
    out += c;
    if (c == '\n') {
      out.append(kDescriptionColumn, ' ');
    }
  }
  out += '\n';
}

class HelpLayout final : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string /*name*/,
                        CLI::AppFormatMode /*mode*/) const override {
    return help_text(*app);
  }
};

// "a, b and c" (or "a, b or c" with `conjunction` "or").
std::string join_names(const std::vector<std::string>& names,
                       std::string_view conjunction = "and") {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (i + 1 == names.size()) {
        out += ' ';
        out += conjunction;
        out += ' ';
      } else {
        out += ", ";
      }
    }
    out += names[i];
  }
  return out;
}

// A usage error and the command whose help it points to.
struct Misuse {
  std::string message;
  const CLI::App* topic;
};

// The command the parse reached: the last subcommand chosen, or the root.
const CLI::App& chosen_command(const CLI::App& root) {
  const CLI::App* command = &root;
  while (!command->get_subcommands().empty()) {
    command = command->get_subcommands().front();
  }
  return *command;
}

bool help_requested(const CLI::App& root) {
  for (const CLI::App* command = &root;;) {
    const CLI::Option* help = command->get_help_ptr();
    if (help != nullptr && help->count() > 0) {
      return true;
    }
    if (command->get_subcommands().empty()) {
      return false;
    }
    command = command->get_subcommands().front();
  }
}

// The first argument left over, with the command that could not place it:
// CLI11 keeps them, in order, with that command (the root first), along with
// the "--" that ended the options.
std::optional<Misuse> leftover_misuse(const CLI::App& root, const CLI::App& command) {
  for (const CLI::App* owner : {&root, &command}) {
    for (const std::string& arg : owner->remaining()) {
      if (arg == "--") {
        continue;
      }
      if (arg.size() > 1 && arg.starts_with('-')) {
        return Misuse{"unknown option " + quote(arg.substr(0, arg.find('='))), owner};
      }
      return Misuse{(owner == &root ? "unknown command " : "unexpected argument ") + quote(arg),
                    owner};
    }
  }
  return std::nullopt;
}

// Required arguments or options that were not given.
Misuse required_misuse(const CLI::App& command, const CLI::Error& error) {
  std::vector<std::string> missing;
  for (const CLI::Option* option : command.get_options()) {
    if (!option->get_required() || option->count() > 0) {
      continue;
    }
    if (!option->get_positional()) {
      missing.push_back("option " + quote(option->get_name()));
    } else if (is_repeatable(*option)) {
      missing.push_back("at least one " + option->get_type_name());
    } else {
      missing.push_back(option->get_type_name());
    }
  }
  if (missing.empty()) {
    return {error.what(), &command};
  }
  return {command.get_name() + " needs " + join_names(missing), &command};
}

// With flags and value options checking their own values, the mismatch
// CLI11 still reports is a value option that ended the arguments without
// its value ("--name" or "--name=").
Misuse mismatch_misuse(const CLI::App& command, const CLI::Error& error,
                       std::span<const std::string> args) {
  if (!args.empty()) {
    const std::string_view last = args.back();
    const std::string name(last.substr(0, last.find('=')));
    const CLI::Option* option = command.get_option_no_throw(name);
    if (option != nullptr && takes_value(*option)) {
      return {"option " + quote(name) + " needs a value", &command};
    }
  }
  return {error.what(), &command};
}

Misuse describe(const CLI::App& root, const CLI::ParseError& error,
                std::span<const std::string> args) {
  const CLI::App& command = chosen_command(root);
  // CLI11 checks leftovers last, but an unknown option or a stray argument
  // usually explains the other failures, so it is reported first.
  if (auto leftover = leftover_misuse(root, command)) {
    return *std::move(leftover);
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    return required_misuse(command, error);
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    return mismatch_misuse(command, error, args);
  }
  return {error.what(), &command};
}

// CLI11 gives "--" back to the parent command once every positional of the
// current one holds its minimum, and the parent would read what follows as
// a new command. A hidden last positional that always waits for one more
// argument keeps "--" inside the command; an argument that reaches it is one
// too many.
void close_positionals(CLI::App& command) {
  const auto reject = [](const CLI::results_t& extra) -> bool {
    throw UsageError("unexpected argument " + quote(extra.front()));
  };
  command.add_option("unexpected-argument", reject)->group("");
}

}  // namespace

void prepare_root(CLI::App& root, std::string details) {
  root.formatter(std::make_shared<HelpLayout>());
  root.set_help_flag("-h,--help", "show this help");
  root.footer(std::move(details));
  // At most one command: an argument that names another command (a policy
  // file called "check") is then an argument, not a second command.
  root.require_subcommand(0, 1);
}

CLI::App* add_command(CLI::App& root, std::string name, std::string summary,
                      std::string details) {
  CLI::App* command = root.add_subcommand(std::move(name), std::move(summary));
  command->footer(std::move(details));
  return command;
}

CLI::Option* add_flag(CLI::App& command, std::string name, bool& value,
                      std::string description) {
  // CLI11 passes "true" for the bare flag and the text after "=" otherwise.
  auto set = [&value, name](const CLI::results_t& given) {
    for (const std::string& result : given) {
      if (result != "true") {
        throw UsageError("option " + quote(name) + " takes no value");
      }
    }
    value = true;
    return true;
  };
  return command.add_option(std::move(name), std::move(set), std::move(description))
      ->expected(0)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option* add_value_option(CLI::App& command, std::string name, std::string placeholder,
                              std::optional<std::string>& value, std::string description) {
  auto set = [&value, name](const CLI::results_t& given) {
    if (given.size() > 1) {
      throw UsageError("option " + quote(name) + " given more than once");
    }
    value = given.front();
    return true;
  };
  return command.add_option(std::move(name), std::move(set), std::move(description))
      ->type_name(std::move(placeholder))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option* add_choice_option(CLI::App& command, std::string name,
                               std::vector<std::string> choices, std::string& value,
                               std::string description) {
  std::string placeholder;
  for (const std::string& choice : choices) {
    if (!placeholder.empty()) {
      placeholder += '|';
    }
    placeholder += choice;
  }
  auto set = [&value, name, choices = std::move(choices)](const CLI::results_t& given) {
    if (given.size() > 1) {
      throw UsageError("option " + quote(name) + " given more than once");
    }
    if (std::find(choices.begin(), choices.end(), given.front()) == choices.end()) {
      throw UsageError("option " + quote(name) + " takes " + join_names(choices, "or") +
                       ", not " + quote(given.front()));
    }
    value = given.front();
    return true;
  };
  return command.add_option(std::move(name), std::move(set), std::move(description))
      ->type_name(std::move(placeholder))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option* add_repeated_option(CLI::App& command, std::string name, std::string placeholder,
                                 std::vector<std::string>& values, std::string description,
                                 ValueCheck check) {
  auto set = [&values, check = std::move(check)](const CLI::results_t& given) {
    if (check) {
      for (const std::string& value : given) {
        if (auto problem = check(value)) {
          throw UsageError(std::move(*problem));
        }
      }
    }
    values = given;
    return true;
  };
  return command.add_option(std::move(name), std::move(set), std::move(description))
      ->type_name(std::move(placeholder))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void add_channel_options(CLI::App& command, ChannelArgs& channels) {
  add_repeated_option(command, "--channel", "PREFIX", channels.prefixes,
                      "declare every destination starting with PREFIX\n"
                      "(repeatable): a URL prefix must end its host with\n"
                      "\"/\" (https://docs.python.org/), a path prefix\n"
                      "must end with \"/\"");
  add_repeated_option(command, "--channel-address", "ADDRESS", channels.addresses,
                      "declare exactly ADDRESS (repeatable)");
}

CLI::Option* add_arguments(CLI::App& command, std::string name, std::string type_name,
                           std::vector<std::string>& values, std::string description) {
  auto set = [&values](const CLI::results_t& given) {
    values = given;
    return true;
  };
  // CLI11 2.1 splits "[a,b]" into two only for a positional that allows
  // extra arguments, and fills a positional without them up to its minimum
  // count: a minimum as large as CLI11's unbounded maximum takes every
  // argument, each whole. Such a positional is also never satisfied, so "--"
  // stays with this command. (Later CLI11 releases split for any positional
  // taking more than one argument; the tool's tests pin that none is split.)
  constexpr int kUnbounded = CLI::detail::expected_max_vector_size;
  return command.add_option(std::move(name), std::move(set), std::move(description))
      ->type_name(std::move(type_name))
      ->expected(kUnbounded, kUnbounded)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

std::string help_text(const CLI::App& command) {
  std::string out = "usage: ";
  out += command_path(command);
  const std::string arguments = usage_arguments(command);
  if (!arguments.empty()) {
    out += ' ';
    out += arguments;
  }
  out += "\n\n";
  out += command.get_description();
  out += '\n';

  const auto positionals = command.get_options([](const CLI::Option* option) {
    return !is_hidden(option) && option->get_positional();
  });
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    for (const CLI::Option* option : positionals) {
      append_row(out, positional_label(*option), option->get_description());
    }
  }

  const auto commands = command.get_subcommands({});
  if (!commands.empty()) {
    out += "\nCommands:\n";
    for (const CLI::App* sub : commands) {
      std::string label = sub->get_name();
      const std::string sub_arguments = usage_arguments(*sub);
      if (!sub_arguments.empty()) {
        label += ' ';
        label += sub_arguments;
      }
      append_row(out, label, sub->get_description());
    }
  }

  // The help flag comes last.
  auto options = command.get_options([&command](const CLI::Option* option) {
    return !is_hidden(option) && !option->get_positional() && option != command.get_help_ptr();
  });
  if (command.get_help_ptr() != nullptr) {
    options.push_back(command.get_help_ptr());
  }
  if (!options.empty()) {
    out += "\nOptions:\n";
    for (const CLI::Option* option : options) {
      append_row(out, option_label(*option), option->get_description());
    }
  }

  const std::string details = command.get_footer();
  if (!details.empty()) {
    out += '\n';
    out += details;
    if (!details.ends_with('\n')) {
      out += '\n';
    }
  }
  return out;
}

std::optional<int> parse_command_line(CLI::App& root, std::span<const std::string> args) {
  for (CLI::App* command : root.get_subcommands([](const CLI::App*) { return true; })) {
    close_positionals(*command);
  }
  try {
    // CLI11 takes the arguments last first.
    root.parse(std::vector<std::string>(args.rbegin(), args.rend()));
    return std::nullopt;
  } catch (const CLI::ParseError& error) {
    if (help_requested(root)) {
      write_text(stdout, help_text(chosen_command(root)));
      return kExitOk;
    }
    const Misuse misuse = describe(root, error, args);
    print_error(misuse.message + " (see '" + command_path(*misuse.topic) + " --help')");
    return kExitError;
  }
}

}  // namespace ordel::cli
