// `ordel verify POLICY INTENT [KEY=VALUE...] [--fields-json FILE|-] [--json]`:
// verifies one request and prints the verdict.
#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/file.h"
#include "cli.h"
#include "command.h"
#include "engine/engine.h"
#include "record.h"
#include "text/utf8.h"

namespace ordel::cli {
namespace {

constexpr char kVerifySummary[] =
    "Verifies one request and prints the verdict.";

// The exit statuses this help text lists correspond to run_verify's returns: kExitOk when allowed,
// kExitFailed when denied, and kExitError after any print_error.
constexpr char kVerifyDetails[] =
    R"text(Fields from --fields-json come first, then the KEY=VALUE arguments; when a
key occurs more than once, its last value is the one used. Put "--" before
fields whose key starts with "-".

Output: allowed, with its guidance; or denied, with its reason, guidance and
category. With --explain, the derivation comes first: the fields (a path
field with its normalized form), each pre-condition with its position,
text, the comment above it and its outcome, what each conscience predicate
did, and the step that decided. With --record, or --explain --json, one
line of JSON instead: the decision record (docs/decision-records.md), with
the derivation under "explanation" when --explain is given.

Exit status: 0 allowed, 1 denied, 2 on any error (bad usage, unreadable
policy or fields file, a policy that does not compile, malformed field,
fields JSON that is not an object of strings, unknown intent), which is
reported in one line on standard error.
)text";

// Filled in by the options registered in add_verify. `fields` keeps the raw KEY=VALUE strings,
// which are split and checked only in run_verify.
struct VerifyArgs {
  std::string policy;
  std::string intent;
  std::vector<std::string> fields;
  std::optional<std::string> fields_json;
  ChannelArgs channels;
  bool json = false;
  bool explain = false;
  bool record = false;
};

using OwnedField = std::pair<std::string, std::string>;

// `fields` without the pairs whose key occurs again later, in order.
std::vector<FieldPair> last_of_each_key(const std::vector<FieldPair>& fields) {
  // The loop walks backwards, so the first time a key is seen is its last occurrence in the input.
  // For example, [(a,1),(b,2),(a,3)] keeps (a,3) and then (b,2), and the final reverse gives
  // [(b,2),(a,3)]. Each kept pair therefore sits at the position of its key's last occurrence.
  std::vector<FieldPair> kept;
  kept.reserve(fields.size());
  std::unordered_set<std::string_view> seen;
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (seen.insert(it->first).second) {
      kept.push_back(*it);
    }
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

// The fields of a JSON object whose values are all strings, in the
// document's order (a repeated key keeps its last value).
CliResult<std::vector<OwnedField>> fields_from_json(const std::string& path) {
  // A read failure is reported with only the option name as prefix, because the label below is
  // built after this point.
  auto content = read_input(path);
  if (!content) {
    return std::unexpected("--fields-json: " + content.error());
  }
  // Every later error names the source, showing standard input when the path is "-".
  const std::string label =
      "--fields-json " + (path == "-" ? std::string("- (standard input)") : quote(path)) + ": ";
  // UTF-8 is checked before parsing, so a bad byte is reported as such rather than as a JSON
  // error.
  if (!text::is_valid_utf8(*content)) {
    return std::unexpected(label + "not valid UTF-8");
  }
  // Parses without exceptions: malformed text gives a discarded value.
  auto json = Json::parse(*content, nullptr, false);
  if (json.is_discarded()) {
    return std::unexpected(label + "not valid JSON (expected an object of strings)");
  }
  if (!json.is_object()) {
    return std::unexpected(label + "expected a JSON object of strings, got " +
                           json.type_name());
  }
  std::vector<OwnedField> fields;
  fields.reserve(json.size());
  // The loop fails on the first bad entry, so nothing is returned partially filled.
  for (auto& [key, value] : json.items()) {
    // An empty key is rejected here just as field_from_arg rejects "=VALUE".
    if (key.empty()) {
      return std::unexpected(label + "empty field key");
    }
    if (!value.is_string()) {
      return std::unexpected(label + "field " + quote(key) + " must be a string, got " +
                             value.type_name());
    }
    // The string is moved out of the parsed document, which is dropped after the loop. get_ref is
    // safe here because is_string was checked just above.
    fields.emplace_back(key, std::move(value.get_ref<std::string&>()));
  }
  return fields;
}

// One KEY=VALUE argument, split at its first "=".
CliResult<FieldPair> field_from_arg(std::string_view arg) {
  if (!text::is_valid_utf8(arg)) {
    return std::unexpected(std::string("field argument is not valid UTF-8"));
  }
  // Only the first "=" splits the argument. "a=b=c" gives key "a" and value "b=c", and "a=" gives
  // key "a" with an empty value, which is allowed.
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected("expected KEY=VALUE, got " + quote(arg));
  }
  if (eq == 0) {
    return std::unexpected("empty key in " + quote(arg));
  }
  return FieldPair(arg.substr(0, eq), arg.substr(eq + 1));
}

// Labels are padded to one width so the values line up. When `reason` is absent, the line is
// printed with nothing after the label.
void print_verdict_text(const Verdict& verdict) {
  std::string out;
  if (verdict.allowed) {
    out = "allowed\n  guidance: ";
    out += verdict.guidance;
  } else {
    out = "denied\n  reason:   ";
    if (verdict.reason) out += *verdict.reason;
    out += "\n  guidance: ";
    out += verdict.guidance;
    out += "\n  category: ";
    out += category_name(verdict.category);
  }
  out += '\n';
  write_text(stdout, out);
}

void print_verdict_json(const Verdict& verdict) {
  write_text(stdout, json_text(verdict_json(verdict), 2) + '\n');
}

// This path serves both --explain and --record. The engine builds the full explanation either way,
// and its verdict alone sets the exit status.
int run_explain(const VerifyArgs& args, const Engine& engine, std::span<const FieldPair> fields) {
  const auto explanation = engine.explain(args.intent, fields);
  if (!explanation) {
    print_error(explanation.error().text());
    return kExitError;
  }
  const int status = explanation->verdict.allowed ? kExitOk : kExitFailed;
  // The --json flag only reaches here together with --explain. That is because run_verify sends
  // --json alone to the plain path. The record includes the derivation only when args.explain is
  // set, so --record alone prints it without one.
  if (args.record || args.json) {
    // The digest is of the file as read now, just after the engine compiled it.
    const auto content = read_whole_file(args.policy);
    if (!content) {
      print_error("cannot read " + quote(args.policy) + " again for its digest");
      return kExitError;
    }
    // The record pairs the policy path with the SHA-256 of its bytes, read after compilation.
    const RecordPolicy policy{args.policy, sha256_hex(*content)};
    write_text(stdout, json_line(decision_record(policy, args.channels, fields, *explanation,
                                                 args.explain)));
    return status;
  }
  // In text mode the derivation comes first, then the same verdict block the plain path prints.
  write_text(stdout, explanation_text(*explanation));
  print_verdict_text(explanation->verdict);
  return status;
}

// The intent and every field are checked before the policy is compiled, so a usage error is
// reported without reading the policy file.
int run_verify(const VerifyArgs& args) {
  if (!text::is_valid_utf8(args.intent)) {
    print_error("intent name is not valid UTF-8");
    return kExitError;
  }

  // Fields from JSON first, then the KEY=VALUE arguments; of pairs with an
  // equal key only the last is passed on, since the engine's conscience
  // would examine every one of them.
  std::vector<OwnedField> json_fields;
  if (args.fields_json) {
    auto loaded = fields_from_json(*args.fields_json);
    if (!loaded) {
      print_error(loaded.error());
      return kExitError;
    }
    json_fields = std::move(*loaded);
  }
  std::vector<FieldPair> fields;
  fields.reserve(json_fields.size() + args.fields.size());
  // JSON fields go first, so a KEY=VALUE argument with the same key overrides them after
  // deduplication.
  for (const auto& [key, value] : json_fields) {
    fields.emplace_back(key, value);
  }
  // The first malformed argument stops the run with exit status kExitError.
  for (const std::string& arg : args.fields) {
    const auto field = field_from_arg(arg);
    if (!field) {
      print_error(field.error());
      return kExitError;
    }
    fields.push_back(*field);
  }
  // After this step each key appears once, holding its last value.
  fields = last_of_each_key(fields);

  // Channel prefixes and addresses are turned into engine options before the policy is opened, so
  // a bad channel option fails before compilation.
  auto options = engine_options(args.channels.prefixes, args.channels.addresses);
  if (!options) {
    print_error(options.error());
    return kExitError;
  }
  // Compile errors are reported together with the policy path by located_error.
  const auto engine = Engine::from_file(args.policy, std::move(*options));
  if (!engine) {
    print_error(located_error(args.policy, engine.error()));
    return kExitError;
  }
  // Either --explain or --record needs the explanation. --json alone keeps the plain verdict and
  // prints it as JSON below.
  if (args.explain || args.record) {
    return run_explain(args, *engine, fields);
  }
  // An error from verify, such as an unknown intent, exits with kExitError, not kExitFailed.
  const auto verdict = engine->verify(args.intent, fields);
  if (!verdict) {
    print_error(verdict.error().text());
    return kExitError;
  }
  if (args.json) {
    print_verdict_json(*verdict);
  } else {
    print_verdict_text(*verdict);
  }
  return verdict->allowed ? kExitOk : kExitFailed;
}

}  // namespace

// This registers the verify subcommand on `root`. Parsing fills a VerifyArgs held by shared_ptr,
// because the callbacks run after add_verify has returned.
void add_verify(CLI::App& root, Action& action) {
  CLI::App* command = add_command(root, "verify", kVerifySummary, kVerifyDetails);
  auto args = std::make_shared<VerifyArgs>();
  command->add_option("policy", args->policy, "the policy file")
      ->type_name("POLICY")
      ->required();
  command->add_option("intent", args->intent, "the name of the intent")
      ->type_name("INTENT")
      ->required();
  add_arguments(*command, "fields", "KEY=VALUE", args->fields,
                "a field of the request, split at the first \"=\": the\n"
                "value may contain \"=\", the key must not be empty");
  add_value_option(*command, "--fields-json", "FILE|-", args->fields_json,
                   "fields from a JSON object whose values are all\n"
                   "strings, read from FILE, or from standard input\n"
                   "when FILE is \"-\"");
  add_channel_options(*command, args->channels);
  add_flag(*command, "--json", args->json,
           "print one JSON object instead:\n"
           "{\"allowed\": true|false, \"reason\": \"...\"|null,\n"
           " \"guidance\": \"...\", \"category\": \"...\"}");
  add_flag(*command, "--explain", args->explain,
           "show how the verdict was reached: each pre-condition\n"
           "and its outcome, each conscience predicate and what\n"
           "it did, and the deciding step; with --json, print the\n"
           "decision record with the derivation");
  add_flag(*command, "--record", args->record,
           "print the decision record, one line of JSON, instead\n"
           "of the verdict");
  // The parse callback only stores the work in `action`. run_verify runs later, when the caller
  // invokes it, and its int return becomes the exit status.
  command->callback([args, &action] { action = [args] { return run_verify(*args); }; });
}

}  // namespace ordel::cli
