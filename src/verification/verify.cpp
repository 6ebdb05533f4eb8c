/*
 * Runs an intent's pre-conditions in order through eval_bool and stops at the first that errs or
 * is false; the conscience decides only after every one holds. With a trace, the same steps are
 * also recorded.
 */
#include "verification/verify.h"

#include "verification/precondition.h"

namespace ordel {

Verdict verify_intent(const PolicyIntent& intent, CompiledPatterns patterns, std::string_view name,
                      const FieldMap& fields, const Conscience& conscience,
                      VerificationTrace* trace) {
  if (trace != nullptr) [[unlikely]] {
    // The vector is sized to the pre-condition count with NotEvaluated entries, so steps after the
    // deciding one keep that outcome. The other members are reset from any earlier use.
    trace->pre_conditions.assign(intent.pre.size(), PreConditionStep{});
    trace->decided_by_pre.reset();
    trace->conscience_ran = false;
  }
  const EvalContext context{fields, patterns};
  PreConditionScratch scratch;
  for (std::size_t index = 0; index < intent.pre.size(); ++index) {
    const Result<bool> holds = eval_bool(expression_of(intent.pre[index], scratch), context);
    if (trace != nullptr) [[unlikely]] {
      PreConditionStep& step = trace->pre_conditions[index];
      if (!holds) {
        step.outcome = PreConditionOutcome::Error;
        step.error = holds.error().message;
      } else {
        step.outcome = *holds ? PreConditionOutcome::True : PreConditionOutcome::False;
      }
      if (!holds || !*holds) {
        trace->decided_by_pre = index;
      }
    }
    if (!holds) {
      return Verdict::pre_condition_error(holds.error().message);
    }
    if (!*holds) {
      return Verdict::pre_condition_failed(name);
    }
  }
  ConscienceTrace* conscience_trace = nullptr;
  if (trace != nullptr) [[unlikely]] {
    trace->conscience_ran = true;
    conscience_trace = &trace->conscience;
  }
  return Verdict::from_outcome(conscience.evaluate(name, intent.effect, fields, conscience_trace));
}

}  // namespace ordel
