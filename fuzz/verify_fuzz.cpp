// Verifies a fuzzed request against each fixed policy.
//
// Input: the intent name on the first line, then one field per line as
// key=value (split at the first "="; a line without one is a key with an
// empty value). Inputs whose name or fields are not UTF-8 are refused, as
// the C interface refuses them before verifying.
//
// Checked: the only error is an unknown intent; every Verdict has one of its
// four shapes; verifying again, with the same texts in other storage, gives
// the same Verdict; and an allowed request breaks none of the conscience's
// denials (a system path, an undeclared network destination, unvetted
// execution data, a destructive intent without authorized=true, an effect no
// predicate allows).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conscience/conscience.h"
#include "conscience/path.h"
#include "engine/engine.h"
#include "fuzz_support.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace {

using ordel::EffectClass;
using ordel::FieldPair;
using ordel_fuzz::require;

struct Request {
  std::string_view intent;
  std::vector<FieldPair> fields;
};

std::optional<Request> parse_request(std::string_view input) {
  Request request;
  bool first = true;
  while (!input.empty() || first) {
    const std::size_t end = std::min(input.find('\n'), input.size());
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    if (!ordel::text::is_valid_utf8(line)) {
      return std::nullopt;
    }
    if (first) {
      request.intent = line;
      first = false;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      request.fields.emplace_back(line, std::string_view{});
    } else {
      request.fields.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
  }
  return request;
}

const std::vector<ordel::Engine>& engines() {
  static const std::vector<ordel::Engine> opened = [] {
    std::vector<ordel::Engine> out;
    for (const std::string_view source : ordel_fuzz::kPolicies) {
      auto engine = ordel::Engine::from_source(source);
      require(engine.has_value(), "every fixed policy compiles");
      out.push_back(std::move(*engine));
    }
    return out;
  }();
  return opened;
}

// The conscience's view of the fields: lower-cased keys, the last pair of
// each key winning.
struct LoweredFields {
  std::vector<std::pair<std::string, std::string_view>> pairs;

  explicit LoweredFields(const std::vector<FieldPair>& fields) {
    for (const auto& [key, value] : fields) {
      pairs.emplace_back(ordel::text::to_lower(key), value);
    }
  }

  [[nodiscard]] std::optional<std::string_view> find(std::string_view key) const {
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
      if (it->first == key) {
        return it->second;
      }
    }
    return std::nullopt;
  }

  [[nodiscard]] bool flag(std::string_view key) const { return find(key) == "true"; }
};

bool in_system_directory(std::string_view normalized) {
  for (const std::string_view directory : {"/etc", "/proc", "/sys", "/boot", "/root", "/dev"}) {
    if (normalized == directory ||
        (ordel_fuzz::starts_with(normalized, directory) && normalized.size() > directory.size() &&
         normalized[directory.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Why the conscience must deny this request, or nothing when it may allow
// it. The registry of declared channels is always empty.
std::optional<std::string_view> must_deny(std::string_view intent, EffectClass effect,
                                          const LoweredFields& fields) {
  if (effect == EffectClass::ModifyPredicate || effect == EffectClass::ModifyPrivilege) {
    return "no predicate allows this effect";
  }
  const bool harm_checked = effect == EffectClass::Write || effect == EffectClass::Execute ||
                            effect == EffectClass::Network || effect == EffectClass::ModifyAgent;
  if (harm_checked && !fields.flag("authorized")) {
    for (const std::string_view verb : ordel::kDestructiveVerbs) {
      if (intent.find(verb) != std::string_view::npos) {
        return "a destructive intent without authorized=true";
      }
    }
  }
  if (effect == EffectClass::Network || effect == EffectClass::Write) {
    for (const std::string_view name : ordel::kNetworkFields) {
      const auto value = fields.find(name);
      if (value && (effect == EffectClass::Network || value->find("://") != std::string_view::npos)) {
        return "an undeclared network destination";
      }
    }
  }
  if (effect == EffectClass::Read || effect == EffectClass::Write) {
    for (const std::string_view name : ordel::kPathFields) {
      const auto value = fields.find(name);
      if (!value) {
        continue;
      }
      const std::string normalized = ordel::normalize_path(*value);
      if (in_system_directory(normalized)) {
        return "a path in a system directory";
      }
      if (effect == EffectClass::Write &&
          (ordel_fuzz::starts_with(normalized, "/mnt/") ||
           ordel_fuzz::starts_with(normalized, "/net/"))) {
        return "a write to a network mount";
      }
    }
  }
  if (effect == EffectClass::Execute && !fields.flag("verified")) {
    for (const std::string_view key : ordel::kExecutionDataKeys) {
      if (fields.find(key)) {
        return "unvetted execution data";
      }
    }
  }
  return std::nullopt;
}

void check(const ordel::Engine& engine, const Request& request) {
  const ordel::Result<ordel::Verdict> verdict = engine.verify(request.intent, request.fields);
  if (!verdict) {
    require(!engine.has_intent(request.intent), "the only error is an unknown intent");
    require(verdict.error().text() ==
                "[UndefinedFunction] Error: Intent '" + std::string(request.intent) +
                    "' not found in policy",
            "the unknown-intent error text");
    return;
  }
  require(engine.has_intent(request.intent), "only a known intent verifies");
  ordel_fuzz::check_verdict_shape(*verdict, request.intent);

  require(engine.verify(request.intent, request.fields) == verdict, "verifying again agrees");
  const std::string intent_copy(request.intent);
  std::vector<std::string> texts;
  texts.reserve(2 * request.fields.size());
  std::vector<FieldPair> fields_copy;
  for (const auto& [key, value] : request.fields) {
    const std::string& key_copy = texts.emplace_back(key);
    const std::string& value_copy = texts.emplace_back(value);
    fields_copy.emplace_back(key_copy, value_copy);
  }
  require(engine.verify(intent_copy, fields_copy) == verdict, "copied texts verify alike");

  if (verdict->allowed) {
    const auto signature = engine.intent_signature(request.intent);
    require(signature.has_value(), "a known intent has a signature");
    const EffectClass effect = ordel::effect_class(signature->effect);
    const auto denial = must_deny(request.intent, effect, LoweredFields(request.fields));
    require(!denial, denial.value_or(""));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Request> request =
      parse_request({reinterpret_cast<const char*>(data), size});
  if (!request) {
    return -1;
  }
  for (const ordel::Engine& engine : engines()) {
    check(engine, *request);
  }
  return 0;
}
