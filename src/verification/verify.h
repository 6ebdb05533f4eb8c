// The verification road for one intent: pre-conditions in order, then the
// conscience. Pure: reads the intent, the fields and the conscience only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conscience/conscience.h"
#include "conscience/fields.h"
#include "conscience/verdict.h"
#include "policy/policy.h"

namespace ordel {

// How one pre-condition came out. Those after the deciding one are not
// evaluated.
enum class PreConditionOutcome : std::uint8_t { True, False, Error, NotEvaluated };

struct PreConditionStep {
  PreConditionOutcome outcome = PreConditionOutcome::NotEvaluated;
  std::string error;  // the evaluator's message, for Error
};

// The derivation of one verification, filled only when a caller asks for it.
struct VerificationTrace {
  std::vector<PreConditionStep> pre_conditions;  // one per pre-condition, in order
  // The 0-based index of the pre-condition that decided, when one did.
  std::optional<std::size_t> decided_by_pre;
  bool conscience_ran = false;
  ConscienceTrace conscience;
};

// `name` is the intent name as the caller gave it. The first pre-condition
// that is false, or whose evaluation fails, decides the verdict; later ones
// are not evaluated. With `trace`, the same road also records its steps:
// the verdict does not depend on whether a trace is kept.
// `patterns` are the intent's compiled patterns (Policy::patterns_of).
[[nodiscard]] Verdict verify_intent(const PolicyIntent& intent, CompiledPatterns patterns,
                                    std::string_view name, const FieldMap& fields,
                                    const Conscience& conscience,
                                    VerificationTrace* trace = nullptr);

}  // namespace ordel
