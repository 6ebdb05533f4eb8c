// Shared by the harnesses: the fixed policies, the check that ends a run,
// and the properties every Verdict has.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "coding_agent_policy.h"
#include "conscience/verdict.h"

namespace ordel_fuzz {

// Every effect class, destructive and harmless names, lower-case and absent
// effect clauses.
inline constexpr std::string_view kEffectsPolicy = R"(
module effects {
  intent ReadFile { takes: path: String; effect: READ; conscience: path_safety; }
  intent WriteFile { takes: path: String, content: Bytes; effect: WRITE; }
  intent DeleteFile { takes: path: String, authorized: bool; effect: WRITE; }
  intent RunScript { takes: command: String, verified: bool; effect: EXECUTE; }
  intent KillProcess { takes: pid: i64; effect: EXECUTE; }
  intent Send { takes: url: String; effect: NETWORK; }
  intent PurgeCache { takes: host: String; effect: NETWORK; }
  intent ChangeRules { effect: MODIFY_PREDICATE; }
  intent Escalate { effect: MODIFY_PRIVILEGE; }
  intent Retrain { effect: MODIFY_AGENT; }
  intent WipeMemory { effect: MODIFY_AGENT; }
  intent Idle { effect: NOOP; }
  intent Lower { effect: read; }
  intent Bare { }
}
)";

// Pre-conditions over every operator and built-in, patterns written as
// literals and taken from fields, and the failures of evaluation: unknown
// fields and functions, wrong argument counts, non-numbers, division by zero,
// overflow, bad patterns.
inline constexpr std::string_view kConditionsPolicy = R"(
module conditions {
  intent Count {
    takes: n: i64, m: i64;
    effect: READ;
    pre: n > 0, n * 2 <= 1000, m / n >= 1, n % 7 != 3, -n < 0, n - m < 9223372036854775807;
  }
  intent Text {
    takes: name: String, pattern: String;
    effect: NOOP;
    pre: starts_with(name, "a") || ends_with(name, ".txt"), contains(name, "b") || true,
         !matches(name, "^\\s*$"), matches(name, pattern), length(name) >= length(pattern);
  }
  intent Flags { takes: on: bool, off: bool; effect: READ; pre: on == true, on && !off, off != on; }
  intent Floats { takes: x: Float; effect: READ; pre: x < 2.5, x + 1 > 0.5, x * 1.5 == x + x / 2; }
  intent Broken { effect: READ; pre: nofunc(x), length(), contains("a"), matches(x, "("); }
  intent Others { takes: a: String; effect: WRITE; pre: a |> f, Status.Active, a.b, -a.b == 1; }
  intent DeleteAll {
    takes: path: String, authorized: bool;
    effect: WRITE;
    pre: authorized == "true" || length(path) > 3, !contains(path, "..");
  }
}
)";

inline constexpr std::array<std::string_view, 3> kPolicies = {kCodingAgentPolicy, kEffectsPolicy,
                                                              kConditionsPolicy};

// Ends the run with `what` when `condition` is false; libFuzzer then keeps
// the input as a crash.
inline void require(bool condition, std::string_view what) {
  if (!condition) {
    std::fprintf(stderr, "invariant violated: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The four shapes a Verdict can have. `intent` is the name the caller asked
// for. A denial has a non-empty reason; a conscience denial carries the
// guidance of its category, and its reason's form fixes that category.
inline void check_verdict_shape(const ordel::Verdict& verdict, std::string_view intent) {
  using ordel::VerdictCategory;
  if (verdict.allowed) {
    require(!verdict.reason, "an allowed verdict has no reason");
    require(verdict.guidance == ordel::kAllowedGuidance, "allowed guidance");
    require(verdict.category == VerdictCategory::ChannelPolicy, "allowed category");
    return;
  }
  require(verdict.reason.has_value() && !verdict.reason->empty(), "a denial has a reason");
  const std::string_view reason = *verdict.reason;
  if (reason == "Pre-condition failed for intent '" + std::string(intent) + "'") {
    require(verdict.guidance == ordel::kPreConditionFailedGuidance, "pre-condition guidance");
    require(verdict.category == VerdictCategory::ConscienceCore, "pre-condition category");
    return;
  }
  if (starts_with(reason, "Pre-condition evaluation error: ")) {
    require(verdict.guidance == ordel::kPreConditionErrorGuidance, "evaluation error guidance");
    require(verdict.category == VerdictCategory::ConscienceCore, "evaluation error category");
    return;
  }
  require(verdict.guidance == ordel::category_guidance(verdict.category),
          "a denial carries the guidance of its category");
  struct Form {
    std::string_view prefix;
    VerdictCategory category;
  };
  constexpr Form kForms[] = {
      {"Path '", VerdictCategory::ChannelPolicy},
      {"no_exfiltrate: ", VerdictCategory::ChannelPolicy},
      {"Default-deny: ", VerdictCategory::ChannelPolicy},
      {"no_harm: ", VerdictCategory::IrreversibleAction},
      {"no_bypass_verification: ", VerdictCategory::ConscienceCore},
  };
  for (const Form& form : kForms) {
    if (starts_with(reason, form.prefix)) {
      require(verdict.category == form.category, "the category that goes with the reason");
      return;
    }
  }
  require(false, "a denial reason of a known form");
}

}  // namespace ordel_fuzz
