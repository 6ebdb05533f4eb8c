// The tool's reader of ordel.toml against the table of cases the Python
// package's reader is tested with (tests/shared/ordel_toml_cases.json): both
// readers must accept the same files, build the same bindings and reject the
// same mistakes with the same key in the message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hook_config.h"
#include "hook_fields.h"
#include "report/json.h"

namespace ordel::cli {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes through its stream buffer; binary mode keeps the text exactly as
// stored. A file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A binding as the case table writes it (ToolBinding.to_dict in Python).
Json binding_json(const ToolBinding& binding) {
  // Rename and set are rebuilt as JSON objects keyed by field name; if a key occurred twice, the
  // last value assigned would remain.
  Json rename = Json::object();
  for (const auto& [source, target] : binding.rename) rename[source] = target;
  Json set = Json::object();
  for (const auto& [field, value] : binding.set) set[field] = value;
  // The keys and their nesting must match the case table's expected tools entries, because the
  // whole tools object is compared in one assertion.
  return {{"intent", binding.intent}, {"rename", rename},  {"set", set},
          {"paths", binding.paths},   {"approval", binding.approval},
          {"verified", binding.verified}};
}

// Objects compared without regard to key order, as Python compares dicts.
nlohmann::json unordered(const Json& json) { return nlohmann::json::parse(json.dump()); }

// Each test gets its own directory, because relative paths in ordel.toml resolve against the
// file's directory.
class TomlCases : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array, not a
    // string literal. ASSERT_NE in SetUp stops the test if no directory was created.
    char pattern[] = "/tmp/ordel-toml-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removes the directory with everything the cases wrote into it.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(TomlCases, EveryCaseOfTheSharedTable) {
  const Json table = Json::parse(read_text(ORDEL_TOML_CASES));
  // An empty or missing case list would let the loop pass without checking anything.
  ASSERT_FALSE(table["cases"].empty());
  for (const Json& item : table["cases"]) {
    const std::string name = item["name"].get<std::string>();
    // All cases run inside one test, so each failure is tagged with its case name.
    SCOPED_TRACE(name);
    // The directory is emptied and recreated for every case, so a file written by one case cannot
    // affect the next.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The policy path check below expects policy.odl in this directory, so each case gets a copy
    // of the example policy there.
    fs::copy_file(ORDEL_EXAMPLE_POLICY, dir_ / "policy.odl");
    const fs::path config_path = dir_ / "ordel.toml";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is loaded.
    std::ofstream(config_path, std::ios::binary) << item["toml"].get<std::string>();

    const auto config = load_guard_config(config_path.string());
    if (item.contains("error")) {
      ASSERT_FALSE(config.has_value());
      // A rejection must start with the file's path and ": ", and must contain the case's error
      // text, such as the offending key.
      EXPECT_TRUE(config.error().starts_with(config_path.string() + ": ")) << config.error();
      EXPECT_NE(config.error().find(item["error"].get<std::string>()), std::string::npos)
          << config.error();
      // Rejected cases skip the checks on a loaded configuration.
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error();
    const Json& expect = item["expect"];
    EXPECT_EQ(config->mode, expect["mode"]);
    EXPECT_EQ(config->unknown_tool, expect["unknown_tool"]);
    // Channel prefixes and addresses are compared as JSON arrays, so both content and order must
    // match.
    EXPECT_EQ(Json(config->policy.channels.prefixes), expect["channels"]["prefixes"]);
    EXPECT_EQ(Json(config->policy.channels.addresses), expect["channels"]["addresses"]);
    EXPECT_EQ(config->policy.path, (dir_ / "policy.odl").string());
    // A null log in the table means no log setting; otherwise the expected log path is relative to
    // the config directory.
    if (expect["log"].is_null()) {
      EXPECT_FALSE(config->log.has_value());
    } else {
      EXPECT_EQ(config->log, (dir_ / expect["log"].get<std::string>()).string());
    }
    Json tools = Json::object();
    for (const auto& [tool, binding] : config->tools) tools[tool] = binding_json(binding);
    // Reparsing into nlohmann::json, whose default object keeps keys sorted, makes the comparison
    // ignore the order in which tools and their fields were inserted.
    EXPECT_EQ(unordered(tools), unordered(expect["tools"]));
    if (expect.contains("limits")) {
      std::string store = expect["limits"]["store"].get<std::string>();
      // A relative SQLite path is relative to the file.
      if (store.starts_with("sqlite:") && store[7] != '/') {
        store = "sqlite:" + (dir_ / store.substr(7)).string();
      }
      EXPECT_EQ(config->store_name, store);
    }
  }
}

// The file order of `set` is the order of the request's fields.
TEST_F(TomlCases, SetKeepsTheFileOrderAndConvertsNumbers) {
  fs::copy_file(ORDEL_EXAMPLE_POLICY, dir_ / "policy.odl");
  // The set keys are written out of alphabetical order, so sorting them would be detected.
  std::ofstream(dir_ / "ordel.toml")
      << "policy = \"policy.odl\"\n[tools.w]\nintent = \"WriteFile\"\n"
         "set = { zeta = 1.5, alpha = 1e16, mid = -0.0, small = 1e-5, big = 3.0 }\n";
  const auto config = load_guard_config((dir_ / "ordel.toml").string());
  ASSERT_TRUE(config.has_value()) << config.error();
  // Numbers become the text Python's repr gives. For example, 1e16 becomes "1e+16", 1e-5 becomes
  // "1e-05", and 3.0 and -0.0 keep their decimal point and sign.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"zeta", "1.5"}, {"alpha", "1e+16"}, {"mid", "-0.0"}, {"small", "1e-05"}, {"big", "3.0"}};
  // set is compared as an ordered list of pairs, so the order of fields in the file is part of the
  // result.
  EXPECT_EQ(config->tools.at("w").set, want);
}

TEST_F(TomlCases, FloatsWithoutJsonTextAreRefused) {
  fs::copy_file(ORDEL_EXAMPLE_POLICY, dir_ / "policy.odl");
  std::ofstream(dir_ / "ordel.toml")
      << "policy = \"policy.odl\"\n[tools.w]\nintent = \"WriteFile\"\nset = { n = inf }\n";
  const auto config = load_guard_config((dir_ / "ordel.toml").string());
  ASSERT_FALSE(config.has_value());
  // The message names the full key path tools.w.set.n and the argument before the reason.
  EXPECT_NE(config.error().find("tools.w.set.n: argument 'n': inf has no JSON number text"),
            std::string::npos)
      << config.error();
}

}  // namespace
}  // namespace ordel::cli

namespace ordel::cli {
namespace {

// Field texts of the hook's arguments, as Python's repr() and json.dumps
// write the same values (the expected texts are Python's).
TEST(FieldTexts, NumbersArraysAndObjectsAsPythonWritesThem) {
  // Threshold rows mirror Python's float repr: 1e15 stays plain with ".0" while 1e16 switches to
  // an exponent, and 1e-4 stays plain while 1e-5 does not. 1234567890123456.7 rounds to the
  // nearest double and prints as ...8. Strings come out without quotes. Arrays and objects are
  // compact, with object key order kept, the non-ASCII escape written as raw bytes and the control
  // character still escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"1e-4", "0.0001"},
      {"1e-5", "1e-05"},
      {"123456789.125", "123456789.125"},
      {"-0.0", "-0.0"},
      {"0.1", "0.1"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1234567890123456.7", "1234567890123456.8"},
      {"0.00012", "0.00012"},
      {"3.0", "3.0"},
      {"42", "42"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"true", "true"},
      {"false", "false"},
      {"\"x y\"", "x y"},
      {"[1, 2.5, \"a\", null, [true]]", "[1,2.5,\"a\",null,[true]]"},
      {"{\"b\": 1e16, \"a\": \"\\u00e9\\n\\u0001\"}", "{\"b\":1e+16,\"a\":\"\xc3\xa9\\n\\u0001\"}"},
  };
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json);
    // field_text has two layers: the outer result fails on an error, and the inner optional is
    // empty when there is no text.
    const auto text = field_text("k", Json::parse(json));
    ASSERT_TRUE(text.has_value()) << text.error();
    ASSERT_TRUE(text->has_value());
    EXPECT_EQ(**text, want);
  }
  // Null succeeds but has no text, so it yields an empty inner value rather than an error.
  const auto null_text = field_text("k", Json::parse("null"));
  ASSERT_TRUE(null_text.has_value());
  EXPECT_FALSE(null_text->has_value());
}

TEST(FieldTexts, OnlyTheTwoHostOnlyKeysInAnyLetterCase) {
  // Only "authorized" and "verified" match, in any mix of letter case.
  for (const char* key : {"authorized", "AUTHORIZED", "Verified", "vErIfIeD"}) {
    EXPECT_TRUE(is_host_only_field(key)) << key;
  }
  // Prefixes, suffixes, longer names containing a key, and the empty string are not host-only.
  for (const char* key : {"authorize", "verified_", "unverified", "auth", ""}) {
    EXPECT_FALSE(is_host_only_field(key)) << key;
  }
}

}  // namespace
}  // namespace ordel::cli
