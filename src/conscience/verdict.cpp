/*
 * Turns what the conscience and the pre-conditions decide into the Verdict handed to hosts, and
 * maps an `effect` clause's name to its EffectClass. Each Verdict takes its guidance from static
 * text, so only a denial's reason is owned.
 */
#include "conscience/verdict.h"

namespace ordel {

namespace {

// Turns each alternative of a conscience outcome into its Verdict shape.
struct OutcomeToVerdict {
  Verdict operator()(ConscienceOutcome::Allow) const noexcept {
    // Nothing is allocated: the reason stays disengaged and the guidance is a static text.
    return Verdict(true, std::nullopt, kAllowedGuidance, VerdictCategory::ChannelPolicy);
  }
  // The reason moves once, from the outcome into the verdict's own optional.
  Verdict operator()(ConscienceOutcome::Deny& deny) const noexcept {
    Verdict out(false, std::nullopt, category_guidance(deny.category), deny.category);
    out.reason.emplace(std::move(deny.reason));
    return out;
  }
};

}  // namespace

EffectClass effect_class(std::optional<std::string_view> effect_name) noexcept {
  if (!effect_name) {
    return EffectClass::Noop;
  }
  // A linear search by index, so "WRITE" at index 1 gives EffectClass::Write; the static_asserts
  // in verdict.h keep the array in enum order.
  for (std::size_t i = 0; i < kEffectSourceNames.size(); ++i) {
    if (kEffectSourceNames[i] == *effect_name) {
      return static_cast<EffectClass>(i);
    }
  }
  return EffectClass::Noop;
}

Verdict Verdict::from_outcome(ConscienceOutcome outcome) noexcept {
  return std::visit(OutcomeToVerdict{}, outcome.decision);
}

Verdict Verdict::pre_condition_failed(std::string_view intent) {
  Verdict out(false, std::nullopt, kPreConditionFailedGuidance, VerdictCategory::ConscienceCore);
  // The three parts are joined with at most one allocation, which happens only when a long intent
  // name pushes the reason past the inline capacity.
  out.reason.emplace().assign({"Pre-condition failed for intent '", intent, "'"});
  return out;
}

Verdict Verdict::pre_condition_error(std::string_view message) {
  Verdict out(false, std::nullopt, kPreConditionErrorGuidance, VerdictCategory::ConscienceCore);
  out.reason.emplace().assign({"Pre-condition evaluation error: ", message});
  return out;
}

}  // namespace ordel
