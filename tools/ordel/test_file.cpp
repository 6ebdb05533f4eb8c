// Reading policy test files with toml++.
#include "test_file.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <set>
#include <string_view>

#include <toml++/toml.h>

#include "conscience/conscience.h"
#include "conscience/verdict.h"

namespace ordel::cli {
namespace {

// The key lists that unknown_key accepts. joined() prints each list in this order in the "expected
// one of" message, so the order here is the order users read.
constexpr std::array<std::string_view, 3> kTopKeys = {"case", "channels", "policy"};
constexpr std::array<std::string_view, 2> kChannelKeys = {"addresses", "prefixes"};
constexpr std::array<std::string_view, 7> kCaseKeys = {
    "category", "decided_by", "expect", "fields", "intent", "name", "reason_contains"};

// Names a node's type with its article, for messages such as "must be a string, not an integer". A
// node of type none falls through to "nothing".
std::string type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

// Joins the names with ", ". For example, {"addresses", "prefixes"} gives "addresses, prefixes",
// and an empty array gives "".
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
  std::string out;
  for (const std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// toml++ counts lines from 1. A node with no known source gives 0, and Problems::at then leaves
// the line out of the message.
std::uint64_t line_of(const toml::node& node) { return node.source().begin.line; }

// Builds the messages of one file: "PATH:LINE: [case 'NAME': ]problem".
class Problems {
 public:
  explicit Problems(std::string path) : path_(std::move(path)) {}

  std::unexpected<std::string> at(std::uint64_t line, std::string_view problem) const {
    std::string out = path_;
    if (line != 0) {
      out += ':';
      out += std::to_string(line);
    }
    out += ": ";
    out += problem;
    return std::unexpected(std::move(out));
  }

  // Reports only the first key of `table` that is not in `known`, or nothing if every key is
  // known. `prefix` goes before "unknown key", so a case label or "channels: " says where the key
  // was found.
  template <std::size_t N>
  std::optional<std::unexpected<std::string>> unknown_key(
      const toml::table& table, const std::array<std::string_view, N>& known,
      std::string_view prefix) const {
    for (auto&& [key, node] : table) {
      if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
        // Uses the key's own line when toml++ gave it one, and otherwise the line of its value.
        const std::uint64_t line = key.source().begin.line ? key.source().begin.line
                                                           : line_of(node);
        return at(line, std::string(prefix) + "unknown key " + quote(key.str()) +
                            " (expected one of: " + joined(known) + ")");
      }
    }
    return std::nullopt;
  }

 private:
  std::string path_;
};

// What a case is called in messages: its name, or its place in the file.
std::string case_label(const PolicyTestCase& test, std::size_t index) {
  // The index counts from 0, so the third case without a name is labelled "case 3: ".
  if (!test.name.empty()) return "case " + quote(test.name) + ": ";
  return "case " + std::to_string(index + 1) + ": ";
}

// Reads an array whose items must all be strings, and stops at the first item that is not a
// string, giving that item's line. An empty array is accepted and gives an empty vector.
CliResult<std::vector<std::string>> string_array(const Problems& problems, const toml::node& node,
                                                 std::string_view key) {
  const toml::array* array = node.as_array();
  if (array == nullptr) {
    return problems.at(line_of(node), std::string(key) + " must be an array of strings, not " +
                                          type_name(node));
  }
  std::vector<std::string> out;
  for (const toml::node& item : *array) {
    const auto* text = item.as_string();
    if (text == nullptr) {
      return problems.at(line_of(item), std::string(key) +
                                            " must be an array of strings, not hold " +
                                            type_name(item));
    }
    out.push_back(text->get());
  }
  return out;
}

// The text of one field value, as the `ordel` package converts a tool
// argument of that type.
std::optional<std::string> field_text(const toml::node& node) {
  // Tries string, boolean, integer and float, in that order; for example, true gives "true" and 42
  // gives "42". Tables, arrays, dates and times give nothing.
  if (const auto* text = node.as_string()) return text->get();
  if (const auto* flag = node.as_boolean()) return std::string(flag->get() ? "true" : "false");
  if (const auto* integer = node.as_integer()) return std::to_string(integer->get());
  if (const auto* number = node.as_floating_point()) return float_field_text(number->get());
  return std::nullopt;
}

// Turns the element at `index` of the case array into a PolicyTestCase and returns the first
// problem found. It checks types and which keys may appear together, but not whether the intent or
// the decided_by step exists, because that needs the opened policy.
CliResult<PolicyTestCase> read_case(const Problems& problems, const toml::node& node,
                                    std::size_t index) {
  PolicyTestCase test;
  // Set before the table check, so that even the "must be a table" message carries the line.
  test.line = line_of(node);
  const toml::table* table = node.as_table();
  if (table == nullptr) {
    return problems.at(test.line, "case " + std::to_string(index + 1) + ": must be a table, not " +
                                      type_name(node));
  }
  // The name first, so that every later message can use it.
  if (const toml::node* name = table->get("name")) {
    if (!name->is_string()) {
      return problems.at(line_of(*name), "case " + std::to_string(index + 1) +
                                             ": name must be a string, not " + type_name(*name));
    }
    test.name = name->as_string()->get();
  }
  const std::string label = case_label(test, index);
  // Unknown keys are checked only after the name has been read, so their message can use the
  // case's name.
  if (auto unknown = problems.unknown_key(*table, kCaseKeys, label)) return *unknown;
  // A missing name and an empty name are both refused. The name labels the case in messages and
  // must be unique within the file.
  if (test.name.empty()) {
    return problems.at(test.line, label + "missing or empty key 'name'");
  }

  // A string member; `required` members must be present.
  const auto text = [&](std::string_view key, bool required,
                        std::optional<std::string>& out) -> CliResult<void> {
    const toml::node* member = table->get(key);
    if (member == nullptr) {
      if (required) return problems.at(test.line, label + "missing key " + quote(key));
      return {};
    }
    if (!member->is_string()) {
      return problems.at(line_of(*member), label + std::string(key) + " must be a string, not " +
                                               type_name(*member));
    }
    out = member->as_string()->get();
    return {};
  };
  std::optional<std::string> intent;
  std::optional<std::string> expect;
  // All five reads run while the initializer list is built, before any result is looked at. The
  // loop then returns the first error in the listed order, so a missing intent is reported before
  // a missing expect.
  for (const auto& result : {text("intent", true, intent), text("expect", true, expect),
                             text("category", false, test.category),
                             text("reason_contains", false, test.reason_contains),
                             text("decided_by", false, test.decided_by)}) {
    if (!result) return std::unexpected(result.error());
  }
  // Both required reads succeeded, so `intent` and `expect` hold values here.
  test.intent = std::move(*intent);
  // expect is known to be present, so get() finds it. Its line is where the following messages
  // point.
  const std::uint64_t expect_line = line_of(*table->get("expect"));
  if (*expect != "allow" && *expect != "deny") {
    return problems.at(expect_line,
                       label + "expect must be \"allow\" or \"deny\", not " + quote(*expect));
  }
  test.expect_allow = *expect == "allow";
  // An allowed verdict has no category or reason. When both keys are given, the message names
  // category.
  if (test.expect_allow && (test.category || test.reason_contains)) {
    return problems.at(expect_line, label + (test.category ? "category" : "reason_contains") +
                                        " applies only to expect = \"deny\" (an allowed "
                                        "verdict has no reason or category)");
  }
  // Steps named "pre N" and "default-deny" only ever deny, so a case pairing them with expect =
  // "allow" could never pass.
  if (test.expect_allow && test.decided_by &&
      (test.decided_by->starts_with("pre ") || *test.decided_by == "default-deny")) {
    return problems.at(line_of(*table->get("decided_by")),
                       label + "decided_by " + quote(*test.decided_by) +
                           " never decides an allowed request (pre-conditions and the "
                           "default-deny only deny)");
  }
  // The category is checked against kVerdictCategoryNames here, so a misspelt category is a file
  // error rather than a case that fails.
  if (test.category) {
    const auto& names = kVerdictCategoryNames;
    if (std::find(names.begin(), names.end(), *test.category) == names.end()) {
      return problems.at(line_of(*table->get("category")),
                         label + "unknown category " + quote(*test.category) +
                             " (expected one of: " + joined(names) + ")");
    }
  }

  if (const toml::node* fields = table->get("fields")) {
    const toml::table* pairs = fields->as_table();
    if (pairs == nullptr) {
      return problems.at(line_of(*fields),
                         label + "fields must be a table, not " + type_name(*fields));
    }
    // toml++ keeps a table's keys sorted; the file's order reads better.
    std::vector<std::pair<const toml::key*, const toml::node*>> written;
    // Keeps pointers into `pairs`, which stays unchanged and alive for as long as `written` is
    // used.
    for (auto&& [key, value] : *pairs) written.emplace_back(&key, &value);
    // Sorts by each value's line, then column, so `a = 1, b = 2` written on one line keeps a
    // before b. stable_sort keeps toml++'s order for ties.
    std::stable_sort(written.begin(), written.end(), [](const auto& a, const auto& b) {
      const auto& x = a.second->source().begin;
      const auto& y = b.second->source().begin;
      return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    for (const auto& [key, value] : written) {
      const std::string where = label + "field " + quote(key->str()) + ": ";
      if (key->str().empty()) {
        return problems.at(line_of(*value), label + "empty field key");
      }
      auto converted = field_text(*value);
      if (!converted) {
        // A float fails field_text only when it is NaN or infinite. Other types get a hint naming
        // the types that are accepted.
        const std::string why = value->is_floating_point()
                                    ? std::string("has no JSON number text")
                                    : type_name(*value) +
                                          " has no field text (use a string, boolean or number)";
        return problems.at(line_of(*value), where + why);
      }
      // The pairs keep the order the file wrote them in. TOML refuses a repeated key in one table,
      // so no key appears twice.
      test.fields.emplace_back(std::string(key->str()), std::move(*converted));
    }
  }
  return test;
}

}  // namespace

// Starts from std::to_chars's shortest round-trip scientific form. For example, 1500.0 is written
// as "1.5e+03", which gives digits "15" and exponent 3.
std::optional<std::string> float_field_text(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  // The shortest digits that read back as `value`, and the exponent.
  char buffer[64];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = scientific.find('e');
  std::string digits;
  bool negative = false;
  // Keeps only the sign and the digits before 'e' and drops the point, so "-1.5" sets negative and
  // gives digits "15".
  for (const char c : scientific.substr(0, e)) {
    if (c == '-') negative = true;
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  // to_chars writes a '+' before a positive exponent. It is removed before from_chars reads the
  // number.
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  std::string out = negative ? "-" : "";
  // Exponents below -4, or 16 and above, use exponent form: 1.5e-07 stays "1.5e-07" and 1e16 gives
  // "1e+16". All other values are written with a decimal point.
  if (exponent < -4 || exponent >= 16) {
    // 1.5e-07, 1e+16: at least two exponent digits, as repr() writes them.
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const std::string magnitude = std::to_string(exponent < 0 ? -exponent : exponent);
    // Pads a one-digit exponent to two digits, so exponent 7 is written "07".
    if (magnitude.size() < 2) out += '0';
    out += magnitude;
    return out;
  }
  const int point = exponent + 1;  // digits before the decimal point
  // Leading zeros come after "0.": for 0.00125, digits are "125", exponent -3 and point -2, which
  // gives "0.00125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Reads the file and parses it. It then checks the top-level keys, the policy, the channels and
// the cases, in that order, and stops at the first problem.
CliResult<PolicyTestFile> read_test_file(const std::string& path) {
  const Problems problems(path);
  auto content = read_input(path);
  if (!content) return std::unexpected(content.error());

  toml::table document;
  try {
    document = toml::parse(*content, path);
  } catch (const toml::parse_error& error) {
    std::string where = path;
    const auto& begin = error.source().begin;
    if (begin.line != 0) {
      where += ':' + std::to_string(begin.line) + ':' + std::to_string(begin.column);
    }
    return std::unexpected(where + ": not valid TOML: " + std::string(error.description()));
  }

  PolicyTestFile file;
  file.path = path;
  // Unknown top-level keys are refused before anything else is read.
  if (auto unknown = problems.unknown_key(document, kTopKeys, "")) return *unknown;

  const toml::node* policy = document.get("policy");
  if (policy == nullptr) {
    return problems.at(0, "missing key 'policy' (the policy file, relative to this file)");
  }
  if (!policy->is_string() || policy->as_string()->get().empty()) {
    return problems.at(line_of(*policy), "policy must be a file name, not " +
                                             (policy->is_string() ? std::string("empty")
                                                                  : type_name(*policy)));
  }
  // The policy is resolved against the test file's folder and normalized. For example, test file
  // "tests/a.odltest.toml" with policy "../p.odl" gives "p.odl", written with forward slashes.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  file.policy_line = line_of(*policy);
  file.policy = (folder / policy->as_string()->get()).lexically_normal().generic_string();

  if (const toml::node* channels = document.get("channels")) {
    file.channels_line = line_of(*channels);
    const toml::table* table = channels->as_table();
    if (table == nullptr) {
      return problems.at(line_of(*channels), "channels must be a table, not " +
                                                 type_name(*channels));
    }
    if (auto unknown = problems.unknown_key(*table, kChannelKeys, "channels: ")) return *unknown;
    // Both lists are optional; an absent key leaves that list of `file.channels` as it was
    // default-built.
    if (const toml::node* prefixes = table->get("prefixes")) {
      auto read = string_array(problems, *prefixes, "channels.prefixes");
      if (!read) return std::unexpected(read.error());
      file.channels.prefixes = std::move(*read);
    }
    if (const toml::node* addresses = table->get("addresses")) {
      auto read = string_array(problems, *addresses, "channels.addresses");
      if (!read) return std::unexpected(read.error());
      file.channels.addresses = std::move(*read);
    }
  }

  // [[case]] tables form an array. A single [case] table is a table instead and fails the array
  // check below.
  const toml::node* cases = document.get("case");
  if (cases == nullptr) {
    return problems.at(0, "no cases (a test file holds [[case]] tables)");
  }
  const toml::array* list = cases->as_array();
  if (list == nullptr) {
    return problems.at(line_of(*cases), "case must be an array of tables ([[case]]), not " +
                                            type_name(*cases));
  }
  // Holds the names seen so far, so the second case with a given name fails at its own line.
  std::set<std::string, std::less<>> names;
  for (std::size_t index = 0; index < list->size(); ++index) {
    auto test = read_case(problems, *list->get(index), index);
    if (!test) return std::unexpected(test.error());
    if (!names.insert(test->name).second) {
      return problems.at(test->line, "case " + quote(test->name) +
                                         ": another case has the same name");
    }
    file.cases.push_back(std::move(*test));
  }
  // An empty array such as `case = []` also counts as having no cases.
  if (file.cases.empty()) {
    return problems.at(line_of(*cases), "no cases (a test file holds [[case]] tables)");
  }
  return file;
}

// The second stage of reading, run after the engine has opened the policy. For each case it checks
// that the intent exists and that decided_by names a real step, and returns the first problem
// found.
CliResult<void> check_cases(const PolicyTestFile& file, const Engine& engine) {
  const Problems problems(file.path);
  for (std::size_t index = 0; index < file.cases.size(); ++index) {
    const PolicyTestCase& test = file.cases[index];
    const std::string label = case_label(test, index);
    if (!engine.has_intent(test.intent)) {
      // Sorted so the message lists the intents in a stable order.
      std::vector<std::string> known = engine.intents();
      std::sort(known.begin(), known.end());
      std::string list;
      for (const std::string& name : known) {
        if (!list.empty()) list += ", ";
        list += name;
      }
      return problems.at(test.line, label + "the policy " + quote(file.policy) +
                                        " has no intent " + quote(test.intent) + " (it has: " +
                                        (list.empty() ? std::string("none") : list) + ")");
    }
    if (!test.decided_by) continue;
    const std::string_view step = *test.decided_by;
    if (step.starts_with("pre ")) {
      // The explanation of a request without fields lists every
      // pre-condition of the intent.
      const auto bare = engine.explain(test.intent, {});
      // A request with no fields is used to count the intent's pre-conditions. A failed
      // explanation counts as zero.
      const std::size_t count = bare ? bare->pre_conditions.size() : 0;
      const std::string_view digits = step.substr(4);
      std::size_t number = 0;
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), number);
      // Accepts only a plain decimal from 1 to count, so "pre 0", "pre 01", "pre 2x" and "pre "
      // are all refused. With 2 pre-conditions, "pre 3" gives: has 2 pre-conditions, "pre 1" to
      // "pre 2".
      const bool well_formed = error == std::errc() && end == digits.data() + digits.size() &&
                               !digits.starts_with('0');
      if (!well_formed || number == 0 || number > count) {
        return problems.at(test.line, label + "decided_by " + quote(step) + ": intent " +
                                          quote(test.intent) + " has " + std::to_string(count) +
                                          (count == 1 ? " pre-condition" : " pre-conditions") +
                                          (count == 0 ? "" : ", \"pre 1\" to \"pre " +
                                                                 std::to_string(count) + "\""));
      }
      continue;
    }
    // Any other step must be "default-deny" or the name of a builtin predicate. `known` collects
    // all of these for the error message.
    std::string known = "\"pre N\", default-deny";
    bool found = step == "default-deny";
    for (const Predicate& predicate : builtin_predicates()) {
      known += ", ";
      known += predicate.name;
      found = found || predicate.name == step;
    }
    if (!found) {
      return problems.at(test.line, label + "decided_by " + quote(step) +
                                        " names no deciding step (expected one of: " + known +
                                        ")");
    }
  }
  return {};
}

}  // namespace ordel::cli
