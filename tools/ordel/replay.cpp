// `ordel replay RECORDS --policy NEW [--channel ...] [--channel-address ...]`:
// verifies the requests of recorded decisions against another policy and
// prints those whose verdict changed.
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "cli.h"
#include "command.h"
#include "engine/engine.h"
#include "record.h"
#include "text/utf8.h"

namespace ordel::cli {
namespace {

constexpr char kReplaySummary[] =
    "Verifies recorded requests against a policy and prints the changed verdicts.";

constexpr char kReplayDetails[] =
    R"text(RECORDS holds decision records, one JSON object a line, as `ordel verify
--record` (or --explain --json) prints them; "-" reads standard input. Each
request is verified against NEW with the channels given here, or, when no
--channel or --channel-address is given, with those of its record. The
input is read line by line.

Output: for every record whose verdict changed (allowed to denied, denied to
allowed, or another reason or category), its line number and the old and
new verdicts; then "N same, M changed".

Exit status: 0 when no verdict changed, 1 when one did, 2 on any error (bad
usage, unreadable file, a policy that does not compile, or a malformed
record: not JSON, not UTF-8, another schema version, a missing or mistyped
field), reported on standard error with the line number; replay stops at
the first malformed record.
)text";

// policy is optional so that a missing --policy is reported by run_replay with its own message;
// empty channels mean each record's own channels are used.
struct ReplayArgs {
  std::string records;
  std::optional<std::string> policy;
  ChannelArgs channels;
};

// What replay needs of one record.
struct Recorded {
  // False for a guard's record of a call that never reached the engine (an
  // unknown tool, arguments that could not be converted): intent and
  // verdict are null and there is nothing to verify again.
  bool has_request = true;
  std::string intent;
  std::vector<std::pair<std::string, std::string>> fields;
  ChannelArgs channels;
  bool allowed = false;
  // Empty when the recorded reason is null, which lets it compare equal to a verdict without a
  // reason.
  std::optional<std::string> reason;
  std::string category;
};

// Rejects a value that is not an array and any element that is not a string, both with the same
// message naming the field.
CliResult<std::vector<std::string>> string_array(const Json& json, std::string_view name) {
  if (!json.is_array()) {
    return std::unexpected(std::string(name) + " must be an array of strings");
  }
  std::vector<std::string> out;
  for (const Json& item : json) {
    if (!item.is_string()) {
      return std::unexpected(std::string(name) + " must be an array of strings");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Null when the member is absent; the pointer stays valid only as long as the object it points
// into.
const Json* member(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The checks run in a fixed order (UTF-8, JSON, object, version, policy, channels, then the
// request), and the first failure is the one reported.
CliResult<Recorded> parse_record(std::string_view line) {
  if (!text::is_valid_utf8(line)) {
    return std::unexpected(std::string("not valid UTF-8"));
  }
  // Parsing without exceptions marks bad input as discarded instead of throwing, so one bad line
  // cannot leave the command through an exception.
  const Json json = Json::parse(line, nullptr, false);
  if (json.is_discarded()) {
    return std::unexpected(std::string("not valid JSON"));
  }
  if (!json.is_object()) {
    return std::unexpected(std::string("expected a JSON object, got ") + json.type_name());
  }
  const auto missing = [](std::string_view name) {
    return std::unexpected("missing or mistyped field " + quote(name));
  };
  const Json* version = member(json, "version");
  if (version == nullptr || !version->is_number_integer()) {
    return missing("version");
  }
  // Only the exact version is accepted; both an older and a newer one are refused.
  if (*version != kRecordVersion) {
    return std::unexpected("schema version " + version->dump() + " is not supported (expected " +
                           std::to_string(kRecordVersion) + ")");
  }
  Recorded out;
  // The policy member must be well formed even though replay uses neither its path nor its digest.
  const Json* policy = member(json, "policy");
  if (policy == nullptr || !policy->is_object() || !member(*policy, "path") ||
      !(*policy)["path"].is_string() || !member(*policy, "sha256") ||
      !(*policy)["sha256"].is_string()) {
    return missing("policy");
  }
  const Json* options = member(json, "options");
  // A missing or non-object options member yields null here and so ends as a missing
  // options.channels.
  const Json* channels = options && options->is_object() ? member(*options, "channels") : nullptr;
  if (channels == nullptr || !channels->is_object() || !member(*channels, "prefixes") ||
      !member(*channels, "addresses")) {
    return missing("options.channels");
  }
  auto prefixes = string_array((*channels)["prefixes"], "options.channels.prefixes");
  auto addresses = string_array((*channels)["addresses"], "options.channels.addresses");
  if (!prefixes) return std::unexpected(prefixes.error());
  if (!addresses) return std::unexpected(addresses.error());
  out.channels = {std::move(*prefixes), std::move(*addresses)};
  const Json* intent = member(json, "intent");
  const Json* verdict_member = member(json, "verdict");
  // Both intent and verdict must be null to mark a record without a request; the channels were
  // already required above.
  if (intent != nullptr && intent->is_null() && verdict_member != nullptr &&
      verdict_member->is_null()) {
    out.has_request = false;
    return out;
  }
  if (intent == nullptr || !intent->is_string()) {
    return missing("intent");
  }
  out.intent = intent->get<std::string>();
  const Json* fields = member(json, "fields");
  if (fields == nullptr || !fields->is_array()) {
    return missing("fields");
  }
  for (const Json& pair : *fields) {
    // Each field must be exactly two strings; ["k"] or ["k", 1] is rejected.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return std::unexpected(std::string("fields must be [key, value] pairs of strings"));
    }
    out.fields.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  const Json* verdict = member(json, "verdict");
  if (verdict == nullptr || !verdict->is_object()) {
    return missing("verdict");
  }
  const Json* allowed = member(*verdict, "allowed");
  const Json* reason = member(*verdict, "reason");
  const Json* guidance = member(*verdict, "guidance");
  const Json* category = member(*verdict, "category");
  if (allowed == nullptr || !allowed->is_boolean()) return missing("verdict.allowed");
  if (reason == nullptr || !(reason->is_string() || reason->is_null())) {
    return missing("verdict.reason");
  }
  // guidance must be present and a string, but it is neither stored nor compared.
  if (guidance == nullptr || !guidance->is_string()) return missing("verdict.guidance");
  if (category == nullptr || !category->is_string()) return missing("verdict.category");
  // Optional: records written by the Python guard have no deciding step.
  const Json* decided_by = member(json, "decided_by");
  if (decided_by != nullptr && !decided_by->is_string()) return missing("decided_by");
  out.allowed = allowed->get<bool>();
  if (reason->is_string()) out.reason = reason->get<std::string>();
  out.category = category->get<std::string>();
  return out;
}

// Denied with category "x" and a null reason gives "denied [x]: ".
std::string verdict_line(bool allowed, std::optional<std::string_view> reason,
                         std::string_view category) {
  if (allowed) return "allowed";
  std::string out = "denied [";
  out += category;
  out += "]: ";
  out += reason.value_or("");
  return out;
}

// Engines for NEW, one per set of declared channels; a handful at most.
class Engines {
 public:
  explicit Engines(std::string path) : path_(std::move(path)) {}

  // The cache key is the JSON text of both lists, so the same channels in another order compile a
  // second engine.
  CliResult<const Engine*> get(const ChannelArgs& channels) {
    std::string key = json_line(Json{{"p", channels.prefixes}, {"a", channels.addresses}});
    if (const auto it = engines_.find(key); it != engines_.end()) {
      return &it->second;
    }
    auto options = engine_options(channels.prefixes, channels.addresses);
    if (!options) {
      return std::unexpected(options.error());
    }
    auto engine = Engine::from_file(path_, std::move(*options));
    if (!engine) {
      return std::unexpected(located_error(path_, engine.error()));
    }
    // When 16 engines are cached all are dropped before the new one is added, so a pointer from an
    // earlier call must not be kept across a later call.
    if (engines_.size() >= kMaxEngines) {
      engines_.clear();
    }
    return &engines_.emplace(std::move(key), std::move(*engine)).first->second;
  }

 private:
  static constexpr std::size_t kMaxEngines = 16;
  std::string path_;
  // The transparent comparator lets find take the key without building another map key type.
  std::map<std::string, Engine, std::less<>> engines_;
};

int run_replay(const ReplayArgs& args) {
  if (!args.policy) {
    print_error("replay: --policy NEW is required");
    return kExitError;
  }
  // Any channel option given on the command line replaces the channels of every record.
  const bool own_channels = !args.channels.prefixes.empty() || !args.channels.addresses.empty();
  Engines engines(*args.policy);
  // Opening NEW first reports a policy that does not compile even for an
  // empty input.
  if (const auto first = engines.get(args.channels); !first) {
    print_error(first.error());
    return kExitError;
  }

  std::ifstream file;
  std::istream* input = &std::cin;
  if (args.records != "-") {
    // A file that cannot be opened is reported before any line is read.
    file.open(args.records, std::ios::binary);
    if (!file) {
      print_error("cannot read " + quote(args.records));
      return kExitError;
    }
    input = &file;
  }
  const std::string label = args.records == "-" ? std::string("-") : args.records;

  std::string line;
  std::uint64_t number = 0;
  std::uint64_t same = 0;
  std::uint64_t changed = 0;
  std::uint64_t without_request = 0;
  // Reused across records and cleared for each one, so its storage is allocated once.
  std::vector<FieldPair> fields;
  while (std::getline(*input, line)) {
    ++number;
    // Every per-record error is prefixed with the input label and the line number, as "-:3:
    // malformed record: ...".
    const auto malformed = [&](std::string_view why) {
      print_error(label + ":" + std::to_string(number) + ": malformed record: " + std::string(why));
      return kExitError;
    };
    const auto record = parse_record(line);
    if (!record) {
      return malformed(record.error());
    }
    if (!record->has_request) {
      ++without_request;
      continue;
    }
    // An engine failure here (for example, channels from a record that engine_options rejects)
    // ends replay as a malformed record at this line.
    const auto engine = engines.get(own_channels ? args.channels : record->channels);
    if (!engine) {
      return malformed(engine.error());
    }
    fields.clear();
    for (const auto& [key, value] : record->fields) {
      fields.emplace_back(key, value);
    }
    const auto verdict = (*engine)->verify(record->intent, fields);
    std::string now;
    bool is_same = false;
    // An error from verify never counts as the same verdict; it is always listed as changed.
    if (!verdict) {
      now = "error: " + verdict.error().message;
    } else {
      // Allowed, reason and category must all match; guidance is not compared.
      is_same = verdict->allowed == record->allowed && verdict->reason == record->reason &&
                category_name(verdict->category) == record->category;
      now = verdict_line(verdict->allowed, verdict->reason, category_name(verdict->category));
    }
    if (is_same) {
      ++same;
      continue;
    }
    ++changed;
    const std::string_view before = record->allowed ? "allowed" : "denied";
    const std::string_view after = !verdict ? "error" : verdict->allowed ? "allowed" : "denied";
    std::string out = "line " + std::to_string(number) + ": " + std::string(before) + " -> " +
                      std::string(after);
    // Equal before and after means the verdict kept its direction but the reason or category
    // changed.
    if (before == after) out += " (another reason)";
    out += ", intent " + quote(record->intent) + "\n  old: " +
           verdict_line(record->allowed, record->reason, record->category) + "\n  new: " + now +
           '\n';
    write_text(stdout, out);
  }
  // getline also stops at end of input; only bad() distinguishes a read failure from that.
  if (input->bad()) {
    print_error("cannot read " + quote(args.records));
    return kExitError;
  }
  std::string summary = std::to_string(same) + " same, " + std::to_string(changed) + " changed";
  if (without_request > 0) {
    summary += ", " + std::to_string(without_request) + " without a request";
  }
  write_text(stdout, summary + '\n');
  // Records without a request count toward neither total, so they never change the exit status.
  return changed == 0 ? kExitOk : kExitFailed;
}

}  // namespace

// The arguments sit in a shared_ptr because the callback and the action it stores both outlive
// this function; the action is stored only when replay is the chosen command, and main runs it
// after parsing.
void add_replay(CLI::App& root, Action& action) {
  CLI::App* command = add_command(root, "replay", kReplaySummary, kReplayDetails);
  auto args = std::make_shared<ReplayArgs>();
  command->add_option("records", args->records, "decision records, one a line, or \"-\"")
      ->type_name("RECORDS")
      ->required();
  add_value_option(*command, "--policy", "NEW", args->policy,
                   "the policy to verify the recorded requests against");
  add_channel_options(*command, args->channels);
  command->callback([args, &action] { action = [args] { return run_replay(*args); }; });
}

}  // namespace ordel::cli
