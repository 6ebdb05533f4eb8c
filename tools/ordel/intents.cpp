// `ordel intents POLICY [--coverage] [--json]`: lists the signature of every
// intent, or what the policy enforces for each.
#include <algorithm>
#include <memory>
#include <string_view>


#include "base/number_text.h"
#include "cli.h"
#include "command.h"
#include "engine/engine.h"
#include "lint/coverage.h"
#include "report/json.h"

namespace ordel::cli {
namespace {

constexpr char kIntentsSummary[] =
    "Lists the signature of each intent of POLICY, or what it enforces.";

constexpr char kIntentsDetails[] =
    R"text(Intents are sorted by name (byte order), each with:
  takes, gives   the parameters as NAME: TYPE, in declaration order
  effect         the effect name as written in the policy, or NOOP when the
                 intent has none
  conscience     the names in the intent's conscience clause, as written
"-" marks an empty list.

With --coverage, each intent declaration instead, in source order, with
what verification will actually do for it:
  effect          the effect class it verifies as; after it, in parentheses,
                  the effect as written when that differs (a name that is no
                  effect class verifies as NOOP)
  composed        "yes" for an intent written as a composition
                  (A = B >> C), for which verification runs none of the
                  checks of B or C; no line otherwise
  destructive     whether the name contains a destructive verb, so that
                  no_harm requires authorized=true
  pre-conditions  how many
  predicates      the built-in predicates that run, in order, each with the
                  intent's fields it reads
  uncovered       fields named like a path, command or URL that neither a
                  predicate nor a pre-condition examines

Exit status: 0 on success, 2 on any error (bad usage, unreadable policy, a
policy that does not compile), which is reported in one line on standard
error.
)text";

// Filled by the options that add_intents registers; coverage picks run_coverage, and json switches
// either listing to one JSON array.
struct IntentsArgs {
  std::string policy;
  bool coverage = false;
  bool json = false;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// The names separated by commas, or "-" for none.
void append_list(std::string& out, const std::vector<std::string>& names) {
  if (names.empty()) {
    out += '-';
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += names[i];
  }
}

// Each parameter is written as NAME: TYPE, as "path: String, count: i64", or "-" when there are
// none.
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

// The labels are padded to one width so that the values start in the same column.
void append_signature_text(std::string& out, const IntentSignature& signature) {
  out += signature.name;
  out += "\n  takes:      ";
  append_params(out, signature.takes);
  out += "\n  gives:      ";
  append_params(out, signature.gives);
  out += "\n  effect:     ";
  out += signature.effect;
  out += "\n  conscience: ";
  append_list(out, signature.conscience);
  out += '\n';
}

// Keeps the declaration order of the parameters, as an array of {"name", "type"} objects.
Json params_json(const Params& params) {
  auto out = Json::array();
  for (const auto& [name, type] : params) {
    out.push_back({{"name", name}, {"type", type}});
  }
  return out;
}

Json signature_json(const IntentSignature& signature) {
  Json out;
  out["name"] = signature.name;
  out["takes"] = params_json(signature.takes);
  out["gives"] = params_json(signature.gives);
  out["effect"] = signature.effect;
  out["conscience"] = signature.conscience;
  return out;
}

// ---- Coverage ----------------------------------------------------------------

void append_coverage_text(std::string& out, const IntentCoverage& intent) {
  const std::string_view effect = source_name(intent.effect);
  out += intent.name;
  out += "\n  effect:         ";
  out += effect;
  if (intent.effect_written.empty()) {
    out += " (no effect clause)";
  } else if (intent.effect_written != effect) {
    out += " (written ";
    out += intent.effect_written;
    out += ')';
  }
  if (intent.composed) {
    out += "\n  composed:       yes";
  }
  out += "\n  destructive:    ";
  out += intent.destructive ? "yes" : "no";
  out += "\n  pre-conditions: ";
  append_number(out, intent.preconditions);
  out += "\n  predicates:     ";
  // With no predicate, the line reads "- (every request is denied)" and the loop below adds
  // nothing.
  if (intent.predicates.empty()) {
    out += "- (every request is denied)";
  }
  for (std::size_t i = 0; i < intent.predicates.size(); ++i) {
    if (i > 0) {
      // The 18-space indent matches the width of "  predicates:     ", so every predicate starts
      // under the first.
      out += "\n                  ";
    }
    const PredicateCoverage& predicate = intent.predicates[i];
    out += predicate.predicate;
    if (predicate.fields.empty()) {
      out += " (reads no field)";
    } else {
      out += " (reads ";
      append_list(out, predicate.fields);
      out += ')';
    }
  }
  out += "\n  uncovered:      ";
  append_list(out, intent.uncovered_fields);
  out += '\n';
}

// Loads the policy rather than building an Engine. A load error is printed before any output;
// otherwise everything is collected and written in one call, as indented JSON or as text blocks
// separated by blank lines.
int run_coverage(const IntentsArgs& args) {
  const auto policy = load_policy(args.policy);
  if (!policy) {
    print_error(located_error(args.policy, policy.error()));
    return kExitError;
  }
  auto json = Json::array();
  std::string text;
  for (const IntentCoverage& intent : policy_coverage(policy->module)) {
    if (args.json) {
      json.push_back(coverage_json(intent));
    } else {
      if (!text.empty()) {
        text += '\n';
      }
      append_coverage_text(text, intent);
    }
  }
  if (args.json) {
    text = json_text(json, 2);
    text += '\n';
  }
  write_text(stdout, text);
  return kExitOk;
}

// ---- Signatures ----------------------------------------------------------------

int run_intents(const IntentsArgs& args) {
  if (args.coverage) {
    return run_coverage(args);
  }
  const auto engine = Engine::from_file(args.policy);
  if (!engine) {
    print_error(located_error(args.policy, engine.error()));
    return kExitError;
  }

  std::vector<std::string> names = engine->intents();
  std::sort(names.begin(), names.end());
  auto json = Json::array();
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
    text = json_text(json, 2);
    text += '\n';
  }
  write_text(stdout, text);
  return kExitOk;
}

}  // namespace

// The policy path is a required positional argument; args is kept alive by the callback and the
// action it stores, as in add_init.
void add_intents(CLI::App& root, Action& action) {
  CLI::App* command = add_command(root, "intents", kIntentsSummary, kIntentsDetails);
  auto args = std::make_shared<IntentsArgs>();
  command->add_option("policy", args->policy, "the policy file")
      ->type_name("POLICY")
      ->required();
  add_flag(*command, "--coverage", args->coverage,
           "show what verification enforces for each intent\n"
           "instead of its signature");
  add_flag(*command, "--json", args->json,
           "print one JSON array instead, of objects\n"
           "{\"name\": \"...\",\n"
           " \"takes\": [{\"name\": \"...\", \"type\": \"...\"}],\n"
           " \"gives\": [...], \"effect\": \"...\",\n"
           " \"conscience\": [\"...\"]}\n"
           "or, with --coverage,\n"
           "{\"name\": \"...\", \"effect\": \"...\",\n"
           " \"effect_written\": \"...\"|null,\n"
           " \"composed\": false, \"destructive\": false,\n"
           " \"preconditions\": N,\n"
           " \"predicates\": [{\"name\": \"...\",\n"
           "                 \"fields\": [\"...\"]}],\n"
           " \"uncovered_fields\": [\"...\"]}");
  command->callback([args, &action] { action = [args] { return run_intents(*args); }; });
}

}  // namespace ordel::cli
