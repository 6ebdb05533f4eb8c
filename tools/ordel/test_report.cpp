// Running one case, and the renderings of a run: failures, JUnit XML, JSON
// and coverage.
#include "test_report.h"

#include <algorithm>

#include "record.h"
#include "text/utf8.h"

namespace ordel::cli {
namespace {

// A denial reads "denied [CATEGORY]: reason", with nothing after the colon when there is no
// reason.
std::string verdict_text(const Verdict& verdict) {
  if (verdict.allowed) return "allowed";
  std::string out = "denied [";
  out += category_name(verdict.category);
  out += "]: ";
  if (verdict.reason) out += *verdict.reason;
  return out;
}

// For example: "deny, category X, reason containing 'y', decided by pre 1", with each optional
// part added only when the case sets it.
std::string expectation_text(const PolicyTestCase& test) {
  std::string out = test.expect_allow ? "allow" : "deny";
  if (test.category) out += ", category " + *test.category;
  if (test.reason_contains) out += ", reason containing " + quote(*test.reason_contains);
  if (test.decided_by) out += ", decided by " + *test.decided_by;
  return out;
}

// One character of an attribute value or of element text.
void append_escaped_char(std::string& out, char32_t c, bool in_attribute) {
  // In element text, tabs and newlines stay literal. A carriage return still becomes &#13;.
  if (!in_attribute && (c == U'\t' || c == U'\n')) {
    out += static_cast<char>(c);
    return;
  }
  switch (c) {
    case U'&': out += "&amp;"; return;
    case U'<': out += "&lt;"; return;
    case U'>': out += "&gt;"; return;
    case U'"': out += "&quot;"; return;
    case U'\'': out += "&apos;"; return;
    // References in attribute values, which would otherwise read them as spaces.
    case U'\t': out += "&#9;"; return;
    case U'\n': out += "&#10;"; return;
    case U'\r': out += "&#13;"; return;
    default: break;
  }
  // XML 1.0 holds no other control character, and neither U+FFFE nor U+FFFF.
  const bool allowed = c >= 0x20 && c != 0xFFFE && c != 0xFFFF;
  text::append_utf8(out, allowed ? c : U'\uFFFD');
}

std::string attribute(std::string_view name, std::string_view value) {
  // The value is escaped in attribute mode; the name is written as given.
  return ' ' + std::string(name) + "=\"" + xml_escape(value, true) + '"';
}

std::string attribute(std::string_view name, std::uint64_t value) {
  return ' ' + std::string(name) + "=\"" + std::to_string(value) + '"';
}

}  // namespace

// Runs one case against the engine. It collects every expectation that does not hold instead of
// stopping at the first; `mismatches` is the case's result, and `index` points back at the case in
// file.cases.
CaseOutcome run_case(const Engine& engine, const PolicyTestCase& test, std::size_t index) {
  CaseOutcome outcome;
  outcome.index = index;
  std::vector<FieldPair> fields;
  fields.reserve(test.fields.size());
  for (const auto& [key, value] : test.fields) fields.emplace_back(key, value);
  auto explanation = engine.explain(test.intent, fields);
  if (!explanation) {
    // check_cases() found the intent, so this does not happen.
    outcome.mismatches.push_back("not verified: " + explanation.error().message);
    return outcome;
  }
  outcome.explanation = std::move(*explanation);
  const Verdict& verdict = outcome.explanation.verdict;
  auto& mismatches = outcome.mismatches;
  if (verdict.allowed != test.expect_allow) {
    mismatches.push_back(test.expect_allow ? "expected allow, the request was denied"
                                           : "expected deny, the request was allowed");
  }
  // Category and reason are compared only for a denied verdict. A wrong allow has already been
  // reported once by the verdict check above.
  if (test.category && !verdict.allowed && category_name(verdict.category) != *test.category) {
    mismatches.push_back("expected category " + *test.category + ", got " +
                         std::string(category_name(verdict.category)));
  }
  // A denial without a reason is searched as an empty text, so any non-empty reason_contains fails
  // against it.
  if (test.reason_contains && !verdict.allowed &&
      (verdict.reason ? verdict.reason->view() : std::string_view())
              .find(*test.reason_contains) == std::string_view::npos) {
    mismatches.push_back("expected the reason to contain " + quote(*test.reason_contains));
  }
  // decided_by is compared for allowed and denied verdicts alike.
  if (test.decided_by && outcome.explanation.decided_by != *test.decided_by) {
    mismatches.push_back("expected decided by " + *test.decided_by + ", got " +
                         outcome.explanation.decided_by);
  }
  return outcome;
}

// Writes the expectation, the verdict with its deciding step, each mismatch, and the derivation
// indented by two spaces.
std::string failure_text(const PolicyTestCase& test, const CaseOutcome& outcome) {
  std::string out = "expected: " + expectation_text(test) + '\n';
  const Explanation& explanation = outcome.explanation;
  // An empty intent marks an outcome whose explanation run_case never filled in, because it
  // returned early.
  if (explanation.intent.empty()) {
    // Not verified: nothing but the reason.
    for (const std::string& mismatch : outcome.mismatches) out += "mismatch: " + mismatch + '\n';
    return out;
  }
  out += "verdict:  " + verdict_text(explanation.verdict) + "\n          decided by " +
         explanation.decided_by + '\n';
  for (const std::string& mismatch : outcome.mismatches) out += "mismatch: " + mismatch + '\n';
  out += "derivation:\n";
  out += indented(explanation_text(explanation), "  ");
  return out;
}

// Puts `indent` before each line and ends each line with '\n'. A final newline adds no empty line:
// "a\nb\n" gives "  a\n  b\n", and empty text gives "".
std::string indented(std::string_view text, std::string_view indent) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out += indent;
    out += text.substr(0, end);
    out += '\n';
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return out;
}

// ---- JUnit XML ----------------------------------------------------------------

std::string xml_escape(std::string_view text, bool in_attribute) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    // Takes the character length from the lead byte. A stray continuation byte counts as 2 here,
    // and then fails the validity check below.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view candidate = text.substr(pos, length);
    // A candidate that is cut short at the end of the text, or is not valid UTF-8, becomes one
    // U+FFFD. Then only one byte is skipped, so the next byte is tried as the start of a new
    // character.
    if (candidate.size() == length && text::is_valid_utf8(candidate)) {
      append_escaped_char(out, text::decode_at(candidate, 0).code_point, in_attribute);
      pos += length;
    } else {
      // One replacement per byte that starts no character.
      text::append_utf8(out, U'\uFFFD');
      ++pos;
    }
  }
  return out;
}

// Writes one testsuite per file and puts the totals on the root testsuites element.
std::string junit_xml(const std::vector<FileOutcome>& files) {
  std::uint64_t tests = 0;
  std::uint64_t failures = 0;
  std::uint64_t errors = 0;
  std::string suites;
  for (const FileOutcome& file : files) {
    // A malformed file becomes a suite holding one errored testcase named after its path. It adds
    // one test and one error to the totals.
    if (file.error) {
      ++tests;
      ++errors;
      suites += "  <testsuite" + attribute("name", file.path) + attribute("tests", 1) +
                attribute("failures", 0) + attribute("errors", 1) + ">\n    <testcase" +
                attribute("name", file.path) + attribute("classname", file.path) +
                attribute("file", file.path) + ">\n      <error" +
                attribute("message", "malformed test file") + ">" +
                xml_escape(*file.error, false) + "</error>\n    </testcase>\n  </testsuite>\n";
      continue;
    }
    std::uint64_t failed = 0;
    std::string cases;
    for (const CaseOutcome& outcome : file.cases) {
      const PolicyTestCase& test = file.file.cases[outcome.index];
      cases += "    <testcase" + attribute("name", test.name) + attribute("classname", file.path) +
               attribute("file", file.path) + attribute("line", test.line);
      // A passed case is a self-closing element with no child.
      if (outcome.passed()) {
        cases += "/>\n";
        continue;
      }
      ++failed;
      // The first mismatch goes into the message attribute; the full failure_text is the element's
      // body.
      cases += ">\n      <failure" + attribute("message", outcome.mismatches.front()) +
               attribute("type", "mismatch") + ">" +
               xml_escape(failure_text(test, outcome), false) + "</failure>\n    </testcase>\n";
    }
    tests += file.cases.size();
    failures += failed;
    suites += "  <testsuite" + attribute("name", file.path) +
              attribute("tests", file.cases.size()) + attribute("failures", failed) +
              attribute("errors", 0) + ">\n" + cases + "  </testsuite>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" +
         attribute("name", "ordel test") + attribute("tests", tests) +
         attribute("failures", failures) + attribute("errors", errors) + ">\n" + suites +
         "</testsuites>\n";
}

// ---- JSON -----------------------------------------------------------------------

Json results_json(const std::vector<FileOutcome>& files, const CoverageTally* coverage) {
  // Counts passed and failed cases across all files, and malformed files separately. A malformed
  // file gets an entry with a null policy, its error and an empty case list.
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t malformed = 0;
  Json list = Json::array();
  for (const FileOutcome& file : files) {
    Json entry;
    entry["path"] = file.path;
    if (file.error) {
      ++malformed;
      entry["policy"] = nullptr;
      entry["error"] = *file.error;
      entry["cases"] = Json::array();
      list.push_back(std::move(entry));
      continue;
    }
    entry["policy"] = file.file.policy;
    entry["error"] = nullptr;
    Json cases = Json::array();
    for (const CaseOutcome& outcome : file.cases) {
      const PolicyTestCase& test = file.file.cases[outcome.index];
      (outcome.passed() ? passed : failed) += 1;
      Json item;
      item["name"] = test.name;
      item["line"] = position_json(test.line);
      item["intent"] = test.intent;
      item["expect"] = test.expect_allow ? "allow" : "deny";
      item["passed"] = outcome.passed();
      item["mismatches"] = outcome.mismatches;
      // A case counts as verified when run_case got an explanation, which fills in the intent.
      const bool verified = !outcome.explanation.intent.empty();
      item["verdict"] = verified ? verdict_json(outcome.explanation.verdict) : Json(nullptr);
      item["decided_by"] = verified ? Json(outcome.explanation.decided_by) : Json(nullptr);
      // The derivation only where someone will read it.
      item["explanation"] = verified && !outcome.passed()
                                ? explanation_json(outcome.explanation)
                                : Json(nullptr);
      cases.push_back(std::move(item));
    }
    entry["cases"] = std::move(cases);
    list.push_back(std::move(entry));
  }
  Json out;
  out["passed"] = passed;
  out["failed"] = failed;
  out["malformed"] = malformed;
  out["files"] = std::move(list);
  // The coverage key is present only when a tally is passed in.
  if (coverage != nullptr) out["coverage"] = coverage->json();
  return out;
}

// ---- Coverage -------------------------------------------------------------------

void CoverageTally::add(const std::string& key, const std::string& policy, const Engine& engine,
                        const Explanation& explanation) {
  // Entries are keyed by `key`, not by path. The first add for a key stores the path and the
  // engine's intents, sorted; later adds with the same key keep them.
  auto [found, inserted] = policies_.try_emplace(key);
  Policy& entry = found->second;
  if (inserted) {
    entry.path = policy;
    entry.intents = engine.intents();
    std::sort(entry.intents.begin(), entry.intents.end());
  }
  Intent& intent = entry.tested[explanation.intent];
  // The first case of an intent records its list of pre-conditions; later cases only add counts to
  // it.
  if (intent.cases++ == 0) {
    for (const auto& step : explanation.pre_conditions) {
      intent.pre_conditions.push_back({.line = step.line, .col = step.col, .text = step.text});
    }
  }
  ++intent.decided_by[explanation.decided_by];
  // Only the shorter of the two lists is tallied, so an explanation with more or fewer
  // pre-conditions than the first one never indexes past either list.
  const std::size_t pre_count =
      std::min(intent.pre_conditions.size(), explanation.pre_conditions.size());
  for (std::size_t i = 0; i < pre_count; ++i) {
    PreCondition& tally = intent.pre_conditions[i];
    switch (explanation.pre_conditions[i].outcome) {
      case PreConditionOutcome::True: ++tally.seen_true; break;
      case PreConditionOutcome::False: ++tally.seen_false; break;
      case PreConditionOutcome::Error: ++tally.seen_error; break;
      case PreConditionOutcome::NotEvaluated: break;
    }
  }
  // The predicates are listed by the first case that reaches the
  // conscience; one decided by a pre-condition lists none.
  if (intent.predicates.empty() && !explanation.predicates.empty()) {
    for (const auto& step : explanation.predicates) {
      intent.predicates.push_back({.name = step.name});
    }
  }
  const std::size_t predicate_count =
      std::min(intent.predicates.size(), explanation.predicates.size());
  for (std::size_t i = 0; i < predicate_count; ++i) {
    Predicate& tally = intent.predicates[i];
    const auto& step = explanation.predicates[i];
    if (step.applied) ++tally.applied;
    if (step.action == PredicateAction::Allow) ++tally.allowed;
    if (step.action == PredicateAction::Deny) ++tally.denied;
    // A predicate counts as deciding when the explanation's decided_by equals its name.
    if (explanation.decided_by == step.name) ++tally.decided;
  }
}

std::vector<const CoverageTally::Policy*> CoverageTally::sorted() const {
  std::vector<const Policy*> out;
  for (const auto& [key, policy] : policies_) out.push_back(&policy);
  // Orders the policies by path. stable_sort keeps the map's order when different keys share a
  // path.
  std::stable_sort(out.begin(), out.end(),
                   [](const Policy* a, const Policy* b) { return a->path < b->path; });
  return out;
}

std::string CoverageTally::text() const {
  std::string out;
  for (const Policy* policy : sorted()) {
    out += "coverage of " + policy->path + ": " + std::to_string(policy->tested.size()) +
           " of " + std::to_string(policy->intents.size()) + " intents tested\n";
    for (const auto& [name, intent] : policy->tested) {
      out += "  " + name + " (" + std::to_string(intent.cases) +
             (intent.cases == 1 ? " case)\n" : " cases)\n");
      for (std::size_t i = 0; i < intent.pre_conditions.size(); ++i) {
        const PreCondition& pre = intent.pre_conditions[i];
        out += "    pre " + std::to_string(i + 1) + " (line " + std::to_string(pre.line) +
               ", column " +
               std::to_string(pre.col) + "): true " + std::to_string(pre.seen_true) + ", false " +
               std::to_string(pre.seen_false) + ", error " + std::to_string(pre.seen_error) +
               "\n      " + pre.text + '\n';
      }
      for (const Predicate& predicate : intent.predicates) {
        // A predicate that no case applied is left out of the text report.
        if (predicate.applied == 0) continue;
        out += "    " + predicate.name + ": allowed " + std::to_string(predicate.allowed) +
               ", denied " + std::to_string(predicate.denied) + ", decided " +
               std::to_string(predicate.decided) + '\n';
      }
      out += "    decided by:";
      bool first = true;
      for (const auto& [step, count] : intent.decided_by) {
        out += first ? " " : ", ";
        out += step + " (" + std::to_string(count) + ')';
        first = false;
      }
      out += '\n';
    }
    std::string untested;
    for (const std::string& name : policy->intents) {
      // The untested intents follow the sorted order taken from the engine.
      if (policy->tested.contains(name)) continue;
      if (!untested.empty()) untested += ", ";
      untested += name;
    }
    out += "  not tested: " + (untested.empty() ? std::string("-") : untested) + '\n';
  }
  return out;
}

Json CoverageTally::json() const {
  Json out = Json::array();
  for (const Policy* policy : sorted()) {
    Json intents = Json::array();
    Json untested = Json::array();
    // Walks the engine's sorted intents, so tested intents appear in that order. A tested intent
    // that the engine does not list is left out of the JSON.
    for (const std::string& name : policy->intents) {
      const auto found = policy->tested.find(name);
      if (found == policy->tested.end()) {
        untested.push_back(name);
        continue;
      }
      const Intent& intent = found->second;
      Json pre = Json::array();
      for (std::size_t i = 0; i < intent.pre_conditions.size(); ++i) {
        const PreCondition& step = intent.pre_conditions[i];
        // The index counts from 1, matching "pre N". The three count keys take the names that
        // outcome_name gives.
        pre.push_back({{"index", i + 1},
                       {"line", position_json(step.line)},
                       {"column", position_json(step.col)},
                       {"text", step.text},
                       {std::string(outcome_name(PreConditionOutcome::True)), step.seen_true},
                       {std::string(outcome_name(PreConditionOutcome::False)), step.seen_false},
                       {std::string(outcome_name(PreConditionOutcome::Error)), step.seen_error}});
      }
      Json predicates = Json::array();
      for (const Predicate& predicate : intent.predicates) {
        predicates.push_back({{"name", predicate.name},
                              {"applied", predicate.applied},
                              {"allowed", predicate.allowed},
                              {"denied", predicate.denied},
                              {"decided", predicate.decided}});
      }
      Json decided = Json::object();
      // Turns the decided_by counts into an object keyed by step name.
      for (const auto& [step, count] : intent.decided_by) decided[step] = count;
      intents.push_back({{"name", name},
                         {"cases", intent.cases},
                         {"pre_conditions", std::move(pre)},
                         {"predicates", std::move(predicates)},
                         {"decided_by", std::move(decided)}});
    }
    out.push_back({{"policy", policy->path},
                   {"intents", std::move(intents)},
                   {"untested", std::move(untested)}});
  }
  return out;
}

}  // namespace ordel::cli
