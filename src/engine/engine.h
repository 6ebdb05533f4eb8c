// The engine: one opened policy plus its conscience.
//
// Opened from source text or a file; immutable afterwards. Every operation
// only reads it, so any number of threads may use one engine at once.
// Results (verdicts, signatures, name lists) are independent copies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "conscience/channels.h"
#include "conscience/conscience.h"
#include "conscience/fields.h"
#include "conscience/verdict.h"
#include "policy/policy.h"
#include "verification/verify.h"

namespace ordel {

// One intent as a host sees it. `takes` and `gives` hold (name, type text)
// in declaration order; `effect` is the effect name as written, or "NOOP"
// without an effect clause; `conscience` the names of the intent's
// conscience clause as written.
struct IntentSignature {
  std::string name;
  std::vector<std::pair<std::string, std::string>> takes;
  std::vector<std::pair<std::string, std::string>> gives;
  std::string effect;
  std::vector<std::string> conscience;

  friend bool operator==(const IntentSignature&, const IntentSignature&) = default;
};

// The derivation of one verification, beside its verdict (Engine::explain).
struct Explanation {
  struct Field {
    std::string key;
    std::string value;
    // For a path field (a key naming one of the conscience's path fields in
    // any letter case): the normalized path the conscience reads.
    std::optional<std::string> normalized;
  };
  struct PreCondition {
    std::size_t index = 0;  // 1-based
    std::uint64_t line = 0;
    std::uint64_t col = 0;
    std::string text;
    std::string comment;  // the `//` lines directly above, joined by "\n"
    PreConditionOutcome outcome = PreConditionOutcome::NotEvaluated;
    std::string error;  // for Error: the evaluation's message
  };
  struct Predicate {
    std::string name;
    bool applied = false;  // its effect classes include the intent's
    PredicateAction action = PredicateAction::NotApplied;
    std::string reason;  // for Deny
    bool second_sweep = false;
  };

  std::string intent;
  EffectClass effect = EffectClass::Noop;
  std::vector<Field> fields;  // as given, in order
  std::vector<PreCondition> pre_conditions;
  // Empty when a pre-condition decided and the conscience did not run.
  std::vector<Predicate> predicates;
  // "pre N" (1-based), a predicate's name, or "default-deny".
  std::string decided_by;
  Verdict verdict;
};

// What a host sets when it opens an engine, beside the policy. The default
// is what ordel_py and the C interface open with.
struct EngineOptions {
  // Destinations the exfiltration rule lets data go to.
  DeclaredChannels channels;
};

class Engine {
 public:
  // Compiles `source` (valid UTF-8). The first lexical, syntax or type
  // error is returned unchanged.
  [[nodiscard]] static Result<Engine> from_source(std::string_view source,
                                                  EngineOptions options = {});

  // Reads the whole file as UTF-8, then as from_source. A file that cannot
  // be read (missing, a directory, no permission) or is not valid UTF-8 gives
  // kind HaltUnknown, no span, and "Failed to read policy file {path}:
  // {reason}".
  [[nodiscard]] static Result<Engine> from_file(std::string_view path,
                                                EngineOptions options = {});

  // Verifies one request. The only error is an intent name missing from the
  // policy; every other outcome is a Verdict. `fields` are (key, value)
  // pairs; a later pair with an equal key replaces an earlier one. Makes no
  // heap allocation for a request whose pre-conditions compare fields with
  // literals and whose keys and path values are ASCII, when it is allowed
  // and when it is denied with a reason that fits a ReasonText inline.
  [[nodiscard]] Result<Verdict> verify(std::string_view intent,
                                       std::span<const FieldPair> fields) const;

  // Verifies one request as verify does, on the same road, and returns the
  // verdict with its derivation. Same error as verify. Allocates freely.
  [[nodiscard]] Result<Explanation> explain(std::string_view intent,
                                            std::span<const FieldPair> fields) const;

  // Every intent name once, in unspecified order.
  [[nodiscard]] std::vector<std::string> intents() const;
  [[nodiscard]] bool has_intent(std::string_view name) const noexcept;
  [[nodiscard]] std::optional<IntentSignature> intent_signature(std::string_view name) const;

 private:
  Engine(Policy policy, EngineOptions options)
      : policy_(std::move(policy)), conscience_(std::move(options.channels)) {}

  Policy policy_;
  Conscience conscience_;
};

// The content of the policy file at `path`, checked to be valid UTF-8: what
// Engine::from_file compiles, with its errors (kind HaltUnknown, no span,
// "Failed to read policy file {path}: {reason}"). For tools that need the
// source text beside the compiled policy.
[[nodiscard]] Result<std::string> read_policy_file(std::string_view path);

}  // namespace ordel
