/*
 * Builds nlohmann ordered_json values for verdicts, explanations, lint findings and intent
 * coverage, with keys kept in the order they are assigned. Enum values become fixed words, such as
 * those of outcome_name and action_name. A field that has no meaning in a given case is written as
 * null rather than left out, so records of one kind share the same keys. json_text turns any of
 * these values into text.
 */
#include "report/json.h"

#include <utility>

namespace ordel {

std::string_view outcome_name(PreConditionOutcome outcome) {
  switch (outcome) {
    case PreConditionOutcome::True: return "true";
    case PreConditionOutcome::False: return "false";
    case PreConditionOutcome::Error: return "error";
    case PreConditionOutcome::NotEvaluated: return "not evaluated";
  }
  // Reached only for a value outside the named enumerators, which falls back to "not evaluated".
  return "not evaluated";
}

std::string_view action_name(PredicateAction action) {
  switch (action) {
    case PredicateAction::NotApplied: return "not applied";
    case PredicateAction::Nothing: return "nothing";
    case PredicateAction::Allow: return "allow";
    case PredicateAction::Deny: return "deny";
  }
  // Reached only for a value outside the named enumerators, which falls back to "not applied".
  return "not applied";
}

Json verdict_json(const Verdict& verdict) {
  Json out;
  out["allowed"] = verdict.allowed;
  // A verdict with no reason gets null.
  out["reason"] = verdict.reason ? Json(verdict.reason->view()) : Json(nullptr);
  out["guidance"] = std::string(verdict.guidance);
  out["category"] = std::string(category_name(verdict.category));
  return out;
}

Json explanation_json(const Explanation& explanation) {
  Json out;
  out["effect"] = std::string(source_name(explanation.effect));
  Json fields = Json::array();
  for (const auto& field : explanation.fields) {
    Json entry;
    entry["key"] = field.key;
    entry["value"] = field.value;
    // A field with no normalized form gets null.
    entry["normalized"] = field.normalized ? Json(*field.normalized) : Json(nullptr);
    fields.push_back(std::move(entry));
  }
  out["fields"] = std::move(fields);
  Json pre = Json::array();
  for (const auto& step : explanation.pre_conditions) {
    Json entry;
    entry["index"] = step.index;
    entry["line"] = step.line;
    entry["column"] = step.col;
    entry["text"] = step.text;
    entry["comment"] = step.comment;
    entry["outcome"] = std::string(outcome_name(step.outcome));
    // The error text is written only for an Error outcome; for any other outcome it is null,
    // whatever step.error holds.
    entry["error"] =
        step.outcome == PreConditionOutcome::Error ? Json(step.error) : Json(nullptr);
    pre.push_back(std::move(entry));
  }
  out["pre_conditions"] = std::move(pre);
  Json predicates = Json::array();
  for (const auto& step : explanation.predicates) {
    Json entry;
    entry["name"] = step.name;
    entry["applied"] = step.applied;
    entry["action"] = std::string(action_name(step.action));
    // Only a Deny action carries a reason; every other action writes null.
    entry["reason"] = step.action == PredicateAction::Deny ? Json(step.reason) : Json(nullptr);
    entry["second_sweep"] = step.second_sweep;
    predicates.push_back(std::move(entry));
  }
  out["predicates"] = std::move(predicates);
  return out;
}

Json position_json(std::uint64_t value) { return value == 0 ? Json(nullptr) : Json(value); }

Json finding_json(const Finding& finding) {
  return {{"lint", lint_name(finding.lint)},
          {"line", position_json(finding.span.line)},
          {"column", position_json(finding.span.col)},
          {"message", finding.message},
          {"help", finding.help.empty() ? Json(nullptr) : Json(finding.help)}};
}

Json coverage_json(const IntentCoverage& intent) {
  Json out;
  out["name"] = intent.name;
  out["effect"] = source_name(intent.effect);
  // An empty written effect becomes null instead of "".
  out["effect_written"] = intent.effect_written.empty()
                              ? Json(nullptr)
                              : Json(intent.effect_written);
  out["composed"] = intent.composed;
  out["destructive"] = intent.destructive;
  out["preconditions"] = intent.preconditions;
  auto predicates = Json::array();
  for (const PredicateCoverage& predicate : intent.predicates) {
    // Each predicate's coverage becomes an object with its name and the fields it covers.
    predicates.push_back({{"name", predicate.predicate}, {"fields", predicate.fields}});
  }
  out["predicates"] = std::move(predicates);
  out["uncovered_fields"] = intent.uncovered_fields;
  return out;
}

std::string json_text(const Json& json, int indent) {
  // ensure_ascii is false, so valid non-ASCII UTF-8 is written as is; the replace handler puts
  // U+FFFD in place of invalid UTF-8 instead of throwing.
  return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ordel
