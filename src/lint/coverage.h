// What a policy actually enforces, intent by intent: the effect class it
// verifies as, which built-in predicates run for it and which of its fields
// each one reads, whether its name counts as destructive, how many
// pre-conditions it has, and the fields whose names say path, command or
// URL that nothing examines. Derived from the syntax tree and the
// conscience's own tables, never from running a verification.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "conscience/verdict.h"
#include "parser/ast.h"

namespace ordel {

struct PredicateCoverage {
  std::string_view predicate;       // "path_safety"
  std::vector<std::string> fields;  // the intent's `takes` names it reads, as written
};

struct IntentCoverage {
  std::string name;
  EffectClass effect = EffectClass::Noop;  // what verification uses
  std::string effect_written;              // the clause's name, or "" without one
  bool composed = false;                   // `intent A = B >> C;`
  // The predicates that run for the effect, in evaluation order.
  std::vector<PredicateCoverage> predicates;
  // The name contains a destructive verb as no_harm compares it (so
  // authorized=true is required when no_harm runs).
  bool destructive = false;
  std::size_t preconditions = 0;
  // `takes` fields whose names say path, command or URL (`src`, `dest`,
  // `dir`, `cmd`, `argv`, `link`, `webhook`, …) that no running predicate
  // reads and no pre-condition of the intent examines.
  std::vector<std::string> uncovered_fields;
};

// One entry per intent declaration, in source order (a repeated name
// appears once per declaration).
[[nodiscard]] std::vector<IntentCoverage> policy_coverage(const Module& module);

}  // namespace ordel
