// The JSON forms of what the engine and the lints produce: verdicts, the
// derivation of an explained verdict, lint findings and coverage. One schema
// for every face that writes them (the tool's output and decision records,
// the Python package), described in docs/decision-records.md and
// docs/cli.md; a change to a record's shape raises kRecordVersion.
//
// Texts that are not UTF-8 are replaced when dumped (json_text), never
// thrown on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "lint/coverage.h"
#include "lint/lint.h"

namespace ordel {

using Json = nlohmann::ordered_json;

inline constexpr int kRecordVersion = 1;

// {"allowed", "reason" (null when allowed), "guidance", "category"}.
[[nodiscard]] Json verdict_json(const Verdict& verdict);

// The derivation: {"effect", "fields", "pre_conditions", "predicates"}.
[[nodiscard]] Json explanation_json(const Explanation& explanation);

// {"lint", "line", "column", "message", "help" (null when none)}.
[[nodiscard]] Json finding_json(const Finding& finding);

// {"name", "effect", "effect_written", "composed", "destructive",
//  "preconditions", "predicates": [{"name", "fields"}], "uncovered_fields"}.
[[nodiscard]] Json coverage_json(const IntentCoverage& intent);

// A line or column: null for the 0 of "no position".
[[nodiscard]] Json position_json(std::uint64_t value);

[[nodiscard]] std::string_view outcome_name(PreConditionOutcome outcome);
[[nodiscard]] std::string_view action_name(PredicateAction action);

// `json` dumped on one line (indent < 0) or indented.
[[nodiscard]] std::string json_text(const Json& json, int indent = -1);

}  // namespace ordel
