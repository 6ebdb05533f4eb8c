// `ordel intents POLICY [--json]`: lists the signature of every intent.
#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "command.h"
#include "engine/engine.h"

namespace ordel::cli {
namespace {

constexpr char kIntentsSummary[] = "Lists the signature of each intent of POLICY.";

constexpr char kIntentsDetails[] =
    R"text(Intents are sorted by name (byte order), each with:
  takes, gives   the parameters as NAME: TYPE, in declaration order
  effect         the effect name as written in the policy, or NOOP when the
                 intent has none
  conscience     the names in the intent's conscience clause, as written
"-" marks an empty list.

Exit status: 0 on success, 2 on any error (bad usage, unreadable policy, a
policy that does not compile), which is reported in one line on standard
error.
)text";

struct IntentsArgs {
  std::string policy;
  bool json = false;
};

using Params = std::vector<std::pair<std::string, std::string>>;

void append_params(std::string& out, const Params& params) {
  if (params.empty()) {
    out += '-';
    return;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += params[i].first;
    out += ": ";
    out += params[i].second;
  }
}

void append_signature_text(std::string& out, const IntentSignature& signature) {
  out += signature.name;
  out += "\n  takes:      ";
  append_params(out, signature.takes);
  out += "\n  gives:      ";
  append_params(out, signature.gives);
  out += "\n  effect:     ";
  out += signature.effect;
  out += "\n  conscience: ";
  if (signature.conscience.empty()) {
    out += '-';
  }
  for (std::size_t i = 0; i < signature.conscience.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += signature.conscience[i];
  }
  out += '\n';
}

nlohmann::ordered_json params_json(const Params& params) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& [name, type] : params) {
    out.push_back({{"name", name}, {"type", type}});
  }
  return out;
}

nlohmann::ordered_json signature_json(const IntentSignature& signature) {
  nlohmann::ordered_json out;
  out["name"] = signature.name;
  out["takes"] = params_json(signature.takes);
  out["gives"] = params_json(signature.gives);
  out["effect"] = signature.effect;
  out["conscience"] = signature.conscience;
  return out;
}

int run_intents(const IntentsArgs& args) {
  const auto engine = Engine::from_file(args.policy);
  if (!engine) {
    print_error(located_error(args.policy, engine.error()));
    return kExitError;
  }

  std::vector<std::string> names = engine->intents();
  std::sort(names.begin(), names.end());
  auto json = nlohmann::ordered_json::array();
  std::string text;
  for (const std::string& name : names) {
    // intents() lists only names that intent_signature() finds.
    const auto signature = engine->intent_signature(name);
    if (!signature) {
      continue;
    }
    if (args.json) {
      json.push_back(signature_json(*signature));
    } else {
      if (!text.empty()) {
        text += '\n';
      }
      append_signature_text(text, *signature);
    }
  }
  if (args.json) {
    text = json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '\n';
  }
  write_text(stdout, text);
  return kExitOk;
}

}  // namespace

void add_intents(CLI::App& root, Action& action) {
  CLI::App* command = add_command(root, "intents", kIntentsSummary, kIntentsDetails);
  auto args = std::make_shared<IntentsArgs>();
  command->add_option("policy", args->policy, "the policy file")
      ->type_name("POLICY")
      ->required();
  add_flag(*command, "--json", args->json,
           "print one JSON array instead, of objects\n"
           "{\"name\": \"...\",\n"
           " \"takes\": [{\"name\": \"...\", \"type\": \"...\"}],\n"
           " \"gives\": [...], \"effect\": \"...\",\n"
           " \"conscience\": [\"...\"]}");
  command->callback([args, &action] { action = [args] { return run_intents(*args); }; });
}

}  // namespace ordel::cli
