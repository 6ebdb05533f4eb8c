/*
 * Builds an Engine from policy source or a policy file, then answers questions about the compiled
 * intents. Reading a file refuses a name holding NUL, reports an operating-system error with its
 * number and refuses content that is not valid UTF-8, each as a HaltUnknown error. Both verify and
 * explain first look the intent up by name, and an unknown name gives an UndefinedFunction error.
 * explain repeats the verification with a trace and copies its pre-condition and predicate steps
 * into the Explanation, adding the normalized reading of path fields.
 */
#include "engine/engine.h"

#include <system_error>

#include "base/file.h"
#include "base/number_text.h"
#include "conscience/path.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "verification/verify.h"

namespace ordel {

namespace {

// Gives "Failed to read policy file <path>: <reason>" with kind HaltUnknown, the one kind used for
// every read failure.
std::unexpected<PolicyError> read_failure(std::string_view path, std::string_view reason) {
  std::string message = "Failed to read policy file ";
  message += path;
  message += ": ";
  message += reason;
  return fail(ErrorKind::HaltUnknown, std::move(message));
}

// The system's message for the code is followed by the number itself, as in "<message> (os error
// 2)" for error 2.
std::unexpected<PolicyError> os_failure(std::string_view path, int error) {
  std::string reason = std::system_category().message(error);
  reason += " (os error ";
  append_number(reason, error);
  reason += ')';
  return read_failure(path, reason);
}

// The name and type pairs are copied in declaration order; the reserve keeps the copy to one
// allocation.
std::vector<std::pair<std::string, std::string>> signature_params(
    const List<SignatureParam>& params) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(params.size());
  for (const auto& param : params) {
    out.emplace_back(param.name, param.type);
  }
  return out;
}

std::unexpected<PolicyError> intent_not_found(std::string_view intent) {
  std::string message = "Intent '";
  message += intent;
  message += "' not found in policy";
  return fail(ErrorKind::UndefinedFunction, std::move(message));
}

}  // namespace

Result<Engine> Engine::from_source(std::string_view source, EngineOptions options) {
  ORDEL_ASSIGN_OR_RETURN(Policy policy, compile_policy(source));
  return Engine(std::move(policy), std::move(options));
}

Result<std::string> read_policy_file(std::string_view path) {
  // A name holding NUL is refused before any file is read, with its own message rather than an
  // operating-system error.
  if (path.find('\0') != std::string_view::npos) {
    return read_failure(path, "file name contained an unexpected NUL byte");
  }
  const std::string path_text(path);
  auto content = read_whole_file(path_text);
  if (!content) {
    return os_failure(path, content.error());
  }
  // Content that is not valid UTF-8 is refused here, since the path functions and the compiler
  // after them require valid UTF-8 input.
  if (!text::is_valid_utf8(*content)) {
    return read_failure(path, "stream did not contain valid UTF-8");
  }
  return std::move(*content);
}

Result<Engine> Engine::from_file(std::string_view path, EngineOptions options) {
  ORDEL_ASSIGN_OR_RETURN(const std::string source, read_policy_file(path));
  return from_source(source, std::move(options));
}

Result<Verdict> Engine::verify(std::string_view intent, std::span<const FieldPair> fields) const {
  const PolicyIntent* found = policy_.find(intent);
  if (found == nullptr) {
    return intent_not_found(intent);
  }
  // The verdict is built in the result's own storage rather than moved into
  // it: a move right after it is built reloads texts the road has just
  // stored, which stalls on store forwarding on the allowed path.
  struct Road {
    const PolicyIntent& intent;
    CompiledPatterns patterns;
    std::string_view name;
    const FieldMap& fields;
    const Conscience& conscience;
    operator Verdict() const { return verify_intent(intent, patterns, name, fields, conscience); }
  };
  // `map` must outlive the conversion below, because Road holds it by reference; that conversion
  // runs within this statement, inside the Result's in-place construction.
  const FieldMap map(fields);
  return Result<Verdict>(std::in_place,
                         Road{*found, policy_.patterns_of(*found), intent, map, conscience_});
}

Result<Explanation> Engine::explain(std::string_view intent,
                                    std::span<const FieldPair> fields) const {
  const PolicyIntent* found = policy_.find(intent);
  if (found == nullptr) {
    return intent_not_found(intent);
  }
  VerificationTrace trace;
  Explanation out;
  // verify_intent fills `trace` through the pointer; the temporary FieldMap lives until the call
  // returns.
  out.verdict = verify_intent(*found, policy_.patterns_of(*found), intent, FieldMap(fields),
                              conscience_, &trace);
  out.intent = intent;
  out.effect = found->effect;

  out.fields.reserve(fields.size());
  // Reused for every key, so its capacity is kept across the loop.
  std::string lowered;
  for (const auto& [key, value] : fields) {
    Explanation::Field& field = out.fields.emplace_back();
    field.key = key;
    field.value = value;
    text::to_lower_into(key, lowered);
    // A key whose lower-cased form equals one of kPathFields gets its normalized reading; any
    // other field leaves `normalized` empty.
    for (const std::string_view name : kPathFields) {
      if (lowered == name) {
        field.normalized.emplace();
        normalize_path_into(value, *field.normalized);
        break;
      }
    }
  }

  for (std::size_t i = 0; i < trace.pre_conditions.size(); ++i) {
    Explanation::PreCondition& pre = out.pre_conditions.emplace_back();
    pre.index = i + 1;
    // The trace may hold more entries than the intent has pre-conditions; those entries keep a
    // default source.
    if (i < found->pre.size()) {
      const PreConditionSource& source = found->pre[i].source;
      pre.line = source.line;
      pre.col = source.col;
      pre.text = source.text;
      pre.comment = source.comment;
    }
    pre.outcome = trace.pre_conditions[i].outcome;
    pre.error = std::move(trace.pre_conditions[i].error);
  }

  // When a pre-condition decided, no predicate ran, so none is listed; a decision at trace index 0
  // reads "pre 1".
  if (trace.decided_by_pre) {
    out.decided_by = "pre " + std::to_string(*trace.decided_by_pre + 1);
    return out;
  }
  for (PredicateStep& step : trace.conscience.predicates) {
    Explanation::Predicate& predicate = out.predicates.emplace_back();
    predicate.name = step.name;
    predicate.applied = step.action != PredicateAction::NotApplied;
    predicate.action = step.action;
    predicate.reason = std::move(step.reason);
    predicate.second_sweep = step.second_sweep;
  }
  // `decided_by` indexes the trace's predicates; when it is absent no predicate decided and the
  // verdict came from default-deny.
  out.decided_by = trace.conscience.decided_by
                       ? std::string(trace.conscience.predicates[*trace.conscience.decided_by].name)
                       : std::string("default-deny");
  return out;
}

std::vector<std::string> Engine::intents() const { return policy_.names(); }

bool Engine::has_intent(std::string_view name) const noexcept {
  return policy_.find(name) != nullptr;
}

std::optional<IntentSignature> Engine::intent_signature(std::string_view name) const {
  const PolicyIntent* found = policy_.find(name);
  if (found == nullptr) {
    return std::nullopt;
  }
  return IntentSignature{
      .name = std::string(name),  // equal to the entry's key
      .takes = signature_params(found->signature->takes),
      .gives = signature_params(found->signature->gives),
      .effect = found->signature->effect_name.empty() ? std::string("NOOP")
                                                      : std::string(found->signature->effect_name),
      .conscience = {found->signature->conscience.begin(), found->signature->conscience.end()},
  };
}

}  // namespace ordel
