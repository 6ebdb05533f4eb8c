// `ordel hook claude-code|codex|gemini [--config ordel.toml]`: a coding
// agent's pre-tool hook. Reads the agent's event for one tool call from
// standard input, decides it as the Python package's Guard decides a call
// (same ordel.toml, bindings, conversions and key stripping), appends the
// decision record to the configured log and answers in the agent's dialect.
//
// Every failure blocks the call: a policy denial is the agent's own JSON
// deny; a fault (malformed event, unreadable configuration) is exit 2 with
// the reason on standard error, which every one of these agents reads as
// "block". The hook never exits 1, which these agents read as a
// non-blocking error that lets the call run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "cli.h"
#include "command.h"
#include "hook_config.h"
#include "hook_fields.h"
#include "record.h"
#include "text/utf8.h"

namespace ordel::cli {
namespace {

constexpr char kHookSummary[] =
    "Decides a coding agent's tool call as its pre-tool hook.";

constexpr char kHookDetails[] =
    R"text(AGENT is the dialect of the event and the answer: claude-code (PreToolUse),
codex (PreToolUse) or gemini (BeforeTool). The event, one JSON object, is
read from standard input: tool_name, tool_input (an object), cwd and
session_id. The call is decided with the bindings of ordel.toml (the same
file ordel.Guard.from_config reads; see docs/hooks.md): without --config,
ordel.toml in the event's cwd, or in the current directory when the event
has no cwd.

Output: nothing when the call is allowed (the agent's own permission
settings still apply); the agent's JSON denial with the reason and guidance
for the model when the policy denies it (for claude-code, an irreversible
action the binding lets a person approve is "ask" instead). Each decision is
appended to the configured log as a decision record.

Exit status: 0 with the answer on standard output; 2 when the call is
blocked by a fault (malformed or oversized event, invalid UTF-8, a missing
or mistyped field, an unreadable configuration or policy), with the reason
on standard error. Never 1.
)text";

// Events larger than this are refused unread: a tool call's arguments are
// far smaller, and the hook must not hold an unbounded input.
constexpr std::size_t kMaxEventBytes = 8 << 20;
// JSON nesting deeper than this is refused (field texts are written by a
// recursive dump).
constexpr int kMaxDepth = 64;

enum class Agent { ClaudeCode, Codex, Gemini };

struct HookArgs {
  std::string agent;
  std::optional<std::string> config;
};

struct HookEvent {
  std::string tool;
  Json input;
  std::optional<std::string> cwd;
  std::optional<std::string> session_id;
};

// One decided call, as its record and its answer need it.
struct Decision {
  bool allowed = false;
  // The agent's "ask" (claude-code only): a person decides.
  bool ask = false;
  std::optional<Verdict> verdict;
  std::optional<std::string> intent;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> stripped;
  std::string message;
  // The session-limit check of an allowed call whose intent has a bound, in
  // the record's form (guard.bound), or null.
  Json bound;
};

// A fault on the way to a request: the call is refused with this text.
using Refusal = std::string;

Agent agent_of(std::string_view name) {
  if (name == "codex") return Agent::Codex;
  if (name == "gemini") return Agent::Gemini;
  return Agent::ClaudeCode;
}

std::string_view agent_name(Agent agent) {
  switch (agent) {
    case Agent::Codex: return "codex";
    case Agent::Gemini: return "gemini";
    case Agent::ClaudeCode: break;
  }
  return "claude-code";
}

std::string_view event_name(Agent agent) {
  return agent == Agent::Gemini ? "BeforeTool" : "PreToolUse";
}

// Python's name for a JSON value's type, as the Python Guard's messages
// name the same argument.
std::string python_type(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return "str";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "NoneType";
  }
}

CliResult<std::string> read_event_bytes() {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("cannot read standard input: ") +
                             std::strerror(errno));
    }
    if (got == 0) return out;
    if (out.size() + static_cast<std::size_t>(got) > kMaxEventBytes) {
      return std::unexpected(std::string("the hook event is larger than 8 MiB"));
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

CliResult<HookEvent> parse_event(std::string_view raw, Agent agent) {
  if (!text::is_valid_utf8(raw)) {
    return std::unexpected(std::string("the hook event is not valid UTF-8"));
  }
  bool too_deep = false;
  const Json::parser_callback_t depth_guard = [&too_deep](int depth, Json::parse_event_t,
                                                          Json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  Json json = Json::parse(raw, depth_guard, false);
  if (too_deep) {
    return std::unexpected("the hook event is nested more than " + std::to_string(kMaxDepth) +
                           " levels deep");
  }
  if (json.is_discarded()) {
    return std::unexpected(std::string("the hook event is not valid JSON"));
  }
  if (!json.is_object()) {
    return std::unexpected(std::string("the hook event must be a JSON object, not ") +
                           json.type_name());
  }
  const auto optional_text = [&json](const char* name) -> CliResult<std::optional<std::string>> {
    const auto it = json.find(name);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      return std::unexpected(std::string("the hook event's ") + name + " must be a string, not " +
                             it->type_name());
    }
    return it->get<std::string>();
  };
  HookEvent event;
  if (auto name = optional_text("hook_event_name"); !name) {
    return std::unexpected(name.error());
  } else if (*name && **name != event_name(agent)) {
    return std::unexpected("this hook decides " + std::string(event_name(agent)) +
                           " events, not " + quote(**name) + ": register it for " +
                           std::string(event_name(agent)));
  }
  auto tool = optional_text("tool_name");
  if (!tool) return std::unexpected(tool.error());
  if (!*tool || (*tool)->empty()) {
    return std::unexpected(std::string("the hook event has no tool_name"));
  }
  event.tool = std::move(**tool);
  const auto input = json.find("tool_input");
  if (input == json.end()) {
    return std::unexpected(std::string("the hook event has no tool_input"));
  }
  if (!input->is_object()) {
    return std::unexpected(std::string("the hook event's tool_input must be a JSON object, not ") +
                           input->type_name());
  }
  event.input = std::move(*input);
  auto cwd = optional_text("cwd");
  if (!cwd) return std::unexpected(cwd.error());
  event.cwd = std::move(*cwd);
  auto session = optional_text("session_id");
  if (!session) return std::unexpected(session.error());
  event.session_id = std::move(*session);
  return event;
}

// `path` as an absolute path: a relative one is joined to `cwd` and
// resolved lexically ("." and ".." removed, never above the root).
CliResult<std::string> resolve(const std::string& path, const std::optional<std::string>& cwd,
                               std::string_view key) {
  if (path.starts_with('/')) return path;
  if (!cwd) {
    return std::unexpected("field " + quote(key) + " holds the relative path " + quote(path) +
                           " and no cwd was given");
  }
  if (!cwd->starts_with('/')) {
    return std::unexpected("cwd " + quote(*cwd) + " is not an absolute path");
  }
  return lexically_resolved(*cwd + "/" + path);
}

void put_field(std::vector<std::pair<std::string, std::string>>& fields, std::string key,
               std::string value) {
  for (auto& field : fields) {
    if (field.first == key) {
      field.second = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::move(key), std::move(value));
}

// The request fields of one call: host-only keys stripped, arguments
// renamed, paths resolved, values converted, then the binding's own fields.
CliResult<std::vector<std::pair<std::string, std::string>>> request_fields(
    const ToolBinding& binding, const HookEvent& event, std::vector<std::string>& stripped) {
  const auto renamed = [&binding](const std::string& key) -> const std::string& {
    for (const auto& [source, target] : binding.rename) {
      if (source == key) return target;
    }
    return key;
  };
  if (!binding.rename.empty()) {
    std::vector<std::string> targets;
    std::string names;
    for (const auto& [key, value] : event.input.items()) {
      targets.push_back(renamed(key));
      names += names.empty() ? key : ", " + key;
    }
    std::sort(targets.begin(), targets.end());
    if (std::adjacent_find(targets.begin(), targets.end()) != targets.end()) {
      return std::unexpected("two arguments give the same field (" + names + ")");
    }
  }
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [argument, value] : event.input.items()) {
    if (is_host_only_field(argument)) {
      stripped.push_back(argument);
      continue;
    }
    const std::string& key = renamed(argument);
    const bool is_path =
        std::find(binding.paths.begin(), binding.paths.end(), key) != binding.paths.end();
    if (is_path && value.is_string()) {
      auto absolute = resolve(value.get<std::string>(), event.cwd, key);
      if (!absolute) return std::unexpected(absolute.error());
      put_field(fields, key, std::move(*absolute));
      continue;
    }
    if (is_path && !value.is_null()) {
      return std::unexpected("field " + quote(key) + " must be a path (str), not " +
                             python_type(value));
    }
    auto text = field_text(key, value);
    if (!text) return std::unexpected(text.error());
    if (*text) put_field(fields, key, std::move(**text));
  }
  for (const auto& [key, value] : binding.set) {
    put_field(fields, key, value);
  }
  if (binding.verified) put_field(fields, "verified", "true");
  return fields;
}

// What was denied, why, and what would be allowed instead where the guard
// knows it (the declared channels for an undeclared destination).
std::string denial_message(const std::string& tool, const std::string& intent,
                           const Verdict& verdict, const GuardPolicy& policy) {
  std::string out = "The call to " + tool + " was denied by policy (" + intent + ", " +
                    std::string(category_name(verdict.category)) + ").";
  if (verdict.reason && !verdict.reason->empty()) {
    out += "\nWhy: ";
    out += *verdict.reason;
  }
  if (!verdict.guidance.empty()) out += "\nGuidance: " + std::string(verdict.guidance);
  if (verdict.reason && verdict.reason->view().find("declared-channel") != std::string_view::npos) {
    std::string declared;
    for (const std::string& prefix : policy.channels.prefixes) {
      declared += (declared.empty() ? "" : ", ") + prefix + "...";
    }
    for (const std::string& address : policy.channels.addresses) {
      declared += (declared.empty() ? "" : ", ") + address;
    }
    out += declared.empty() ? "\nAllowed destinations: none are declared for this agent."
                            : "\nAllowed destinations: " + declared;
  }
  return out;
}

// A refusal under the configured mode: in log-only mode it is recorded and
// the call allowed.
Decision refused(const GuardConfig& config, Decision decision, std::string message) {
  if (config.mode == "log-only") {
    decision.allowed = true;
    decision.ask = false;
    decision.message = "[log-only: would be denied] " + message;
  } else {
    decision.allowed = false;
    decision.message = std::move(message);
  }
  return decision;
}

// The record form of a session-limit check (as the Python guard writes it).
Json bound_json(const LimitDecision& check, const std::string& store) {
  // Whole numbers as integers, as JSON readers expect counts.
  const auto number = [](double value) {
    return value == static_cast<double>(static_cast<std::int64_t>(value)) &&
                   value < 9007199254740992.0 && value > -9007199254740992.0
               ? Json(static_cast<std::int64_t>(value))
               : Json(value);
  };
  Json limits = Json::array();
  for (const LimitUse& use : check.uses) {
    limits.push_back({{"entry", use.entry},
                      {"scope", scope_name(use.scope)},
                      {"scope_id", use.scope_id},
                      {"window", use.window.empty() ? Json(nullptr) : Json(use.window)},
                      {"maximum", number(use.maximum)},
                      {"amount", number(use.amount)},
                      {"used", number(use.used)},
                      {"resets_at", use.resets_at_ms ? Json(utc_text(*use.resets_at_ms))
                                                     : Json(nullptr)}});
  }
  return {{"allowed", check.allowed},
          {"category", check.allowed ? Json(nullptr) : Json("ResourcePolicy")},
          {"denied_by", check.bound.empty() ? Json(nullptr) : Json(check.bound)},
          {"reason", check.reason.empty() ? Json(nullptr) : Json(check.reason)},
          {"store", store},
          {"counted", check.allowed},
          {"limits", std::move(limits)}};
}

// An allowed call counted against its intent's session limits: the session
// is the event's, the agent the hook's dialect. Over a limit, or when the
// store cannot count, the call is refused and nothing is counted.
Decision charged(const GuardConfig& config, const HookEvent& event, Agent agent,
                 Decision decision, std::span<const FieldPair> pairs) {
  decision.allowed = true;
  if (!config.limits || config.limits->bounds(*decision.intent) == nullptr) {
    return decision;
  }
  std::vector<LimitField> fields(pairs.begin(), pairs.end());
  const LimitIdentity identity{.session = event.session_id ? std::string_view(*event.session_id)
                                                            : std::string_view(),
                               .agent = agent_name(agent),
                               .principal = {}};
  const LimitDecision check = config.limits->charge(*config.store, *decision.intent, fields,
                                                    identity, system_now_ms());
  decision.bound = bound_json(check, config.store_name);
  if (check.allowed) {
    return decision;
  }
  std::string message = "The call to " + event.tool + " was denied by a session limit (" +
                        *decision.intent + ", ResourcePolicy).\nWhy: " + check.reason;
  if (check.store_failed) {
    message += "\nGuidance: bounded calls are denied until the limit store can count them.";
  }
  for (const LimitUse& use : check.uses) {
    if (check.store_failed || use.entry != check.bound || use.used + use.amount <= use.maximum) {
      continue;
    }
    message += use.resets_at_ms ? "\nGuidance: do not retry it before " +
                                      utc_text(*use.resets_at_ms) + "."
                                : std::string("\nGuidance: this limit does not reset; do not "
                                              "retry it.");
    break;
  }
  return refused(config, std::move(decision), std::move(message));
}

Decision decide(const GuardConfig& config, const HookEvent& event, Agent agent) {
  Decision decision;
  const auto found = config.tools.find(event.tool);
  if (found == config.tools.end()) {
    if (config.unknown_tool == "allow") {
      decision.allowed = true;
      return decision;
    }
    std::string bound;
    for (const auto& [name, binding] : config.tools) {
      bound += (bound.empty() ? "" : ", ") + name;
    }
    return refused(config, std::move(decision),
                   "The tool " + quote(event.tool) +
                       " is not bound to any intent of the policy, so it is denied. Bound "
                       "tools: " +
                       (bound.empty() ? "none" : bound) + ".");
  }
  const ToolBinding& binding = found->second;
  decision.intent = binding.intent;
  auto fields = request_fields(binding, event, decision.stripped);
  if (!fields) {
    return refused(config, std::move(decision), "The call was denied: " + fields.error());
  }
  std::vector<FieldPair> pairs(fields->begin(), fields->end());
  auto verdict = config.engine.verify(binding.intent, pairs);
  if (!verdict) {
    return refused(config, std::move(decision), "The call was denied: " + verdict.error().text());
  }
  decision.fields = std::move(*fields);
  decision.verdict = *verdict;
  if (verdict->allowed) {
    return charged(config, event, agent, std::move(decision), pairs);
  }
  std::string message = denial_message(event.tool, binding.intent, *verdict, config.policy);
  if (verdict->category == VerdictCategory::IrreversibleAction) {
    if (binding.approval == "deny") {
      message += "\nThis tool is never approved; do not retry it.";
    } else if (agent == Agent::ClaudeCode) {
      // The hook has no approver of its own; Claude Code asks its user.
      decision.ask = true;
      message += "\nA person must approve this call.";
    } else {
      message +=
          "\nIt needs a person's approval, which this agent's hook cannot ask for: a person "
          "must approve it elsewhere; do not retry it.";
    }
  }
  return refused(config, std::move(decision), std::move(message));
}

Json decision_record(const GuardConfig& config, const std::string& tool, const Decision& decision,
                     std::string_view agent_name, const std::optional<std::string>& session_id) {
  Json out;
  out["version"] = kRecordVersion;
  out["policy"] = {{"path", config.policy.path}, {"sha256", config.policy.sha256}};
  Json declared;
  declared["prefixes"] = config.policy.channels.prefixes;
  declared["addresses"] = config.policy.channels.addresses;
  out["options"] = {{"channels", std::move(declared)}};
  out["intent"] = decision.intent ? Json(*decision.intent) : Json(nullptr);
  Json pairs = Json::array();
  for (const auto& [key, value] : decision.fields) pairs.push_back(Json::array({key, value}));
  out["fields"] = std::move(pairs);
  out["verdict"] = decision.verdict ? verdict_json(*decision.verdict) : Json(nullptr);
  Json guard;
  guard["tool"] = tool;
  guard["mode"] = config.mode;
  guard["allowed"] = decision.allowed;
  guard["stripped"] = decision.stripped;
  guard["approved_by"] = nullptr;
  guard["message"] = decision.message;
  guard["agent"] = agent_name;
  guard["answer"] = decision.allowed ? "allow" : decision.ask ? "ask" : "deny";
  guard["session_id"] = session_id ? Json(*session_id) : Json(nullptr);
  guard["bound"] = decision.bound;
  out["guard"] = std::move(guard);
  return out;
}

// Appends one line to `path` in a single write, so that records of hooks
// running side by side never interleave.
CliResult<void> append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t written = 0;
  std::string error;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
  if (!error.empty()) return std::unexpected(std::move(error));
  return {};
}

// Records the decision; an allowed call whose record cannot be written is
// denied (in enforce mode), since it would run unrecorded.
Decision recorded(const GuardConfig& config, const std::string& tool, Decision decision,
                  std::string_view agent_name, const std::optional<std::string>& session) {
  if (!config.log) return decision;
  const auto written = append_line(
      *config.log, json_line(decision_record(config, tool, decision, agent_name, session)));
  if (!written) {
    print_error("a decision could not be recorded in " + quote(*config.log) + ": " +
                written.error());
    if (decision.allowed && config.mode == "enforce") {
      decision.allowed = false;
      decision.message = "The call to " + tool + " was denied: its decision could not be " +
                         "recorded (" + written.error() + ").";
    }
  }
  return decision;
}

// Blocks the call for a fault: exit 2 and the reason on standard error.
int blocked(std::string_view reason) {
  print_error("the call is blocked: " + std::string(reason));
  return kExitError;
}

int answer(Agent agent, const Decision& decision) {
  if (decision.allowed) return kExitOk;
  Json out;
  if (agent == Agent::Gemini) {
    out["decision"] = "deny";
    out["reason"] = decision.message;
  } else {
    out["hookSpecificOutput"] = {
        {"hookEventName", "PreToolUse"},
        {"permissionDecision", decision.ask ? "ask" : "deny"},
        {"permissionDecisionReason", decision.message},
    };
  }
  write_text(stdout, json_line(out));
  return kExitOk;
}

// ./ordel.toml of the event's working directory, else of the current one.
std::string default_config(const CliResult<HookEvent>& event) {
  if (event && event->cwd && event->cwd->starts_with('/')) {
    return *event->cwd == "/" ? "/ordel.toml" : *event->cwd + "/ordel.toml";
  }
  return "ordel.toml";
}

int run_hook(const HookArgs& args) {
  if (args.agent != "claude-code" && args.agent != "codex" && args.agent != "gemini") {
    print_error("hook takes claude-code, codex or gemini, not " + quote(args.agent) +
                " (see 'ordel hook --help')");
    return kExitError;
  }
  const Agent agent = agent_of(args.agent);
  auto raw = read_event_bytes();
  CliResult<HookEvent> event =
      raw ? parse_event(*raw, agent) : CliResult<HookEvent>(std::unexpected(raw.error()));
  const std::string path = args.config.value_or(default_config(event));
  auto config = load_guard_config(path);
  if (!config) {
    return blocked(config.error());
  }
  if (!event) {
    // Recorded like a call that never reached the engine, then blocked.
    Decision decision;
    decision.message = "The call was denied: " + event.error();
    (void)recorded(*config, "", std::move(decision), args.agent, std::nullopt);
    return blocked(event.error());
  }
  Decision decision = decide(*config, *event, agent);
  decision = recorded(*config, event->tool, std::move(decision), args.agent, event->session_id);
  return answer(agent, decision);
}

}  // namespace

void add_hook(CLI::App& root, Action& action) {
  CLI::App* command = add_command(root, "hook", kHookSummary, kHookDetails);
  auto args = std::make_shared<HookArgs>();
  command
      ->add_option("agent", args->agent,
                   "the agent whose event and answer this is:\n"
                   "claude-code, codex or gemini")
      ->type_name("AGENT")
      ->required();
  add_value_option(*command, "--config", "FILE", args->config,
                   "the ordel.toml to decide with (default: ordel.toml\n"
                   "in the event's cwd, else in the current directory)");
  command->callback([args, &action] { action = [args] { return run_hook(*args); }; });
}

}  // namespace ordel::cli
