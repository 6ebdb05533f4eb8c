/*
 * Builds the JSON decision records that verify prints and replay reads back, hashes policy bytes
 * for them, and renders an explanation as text for people. decision_record writes the fields as
 * ordered [key, value] pairs and the channels under options.channels, which is the shape
 * parse_record in replay checks. json_line ends each record with a newline, so a file of records
 * holds one object a line.
 */
#include "record.h"

#include <openssl/evp.h>

#include <array>

namespace ordel::cli {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    // On failure the result is an empty string rather than a digest, so callers cannot tell it
    // apart from a digest only by its length being nonzero.
    return {};
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // SHA-256 yields 32 bytes, so the text is 64 characters.
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // Each byte becomes two digits, high nibble first: 0xA3 gives "a" then "3".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

Json decision_record(const RecordPolicy& policy, const ChannelArgs& channels,
                     std::span<const FieldPair> fields, const Explanation& explanation,
                     bool derivation) {
  Json out;
  out["version"] = kRecordVersion;
  out["policy"] = {{"path", policy.path}, {"sha256", policy.sha256}};
  Json declared;
  declared["prefixes"] = channels.prefixes;
  declared["addresses"] = channels.addresses;
  out["options"] = {{"channels", std::move(declared)}};
  out["intent"] = explanation.intent;
  Json pairs = Json::array();
  for (const auto& [key, value] : fields) {
    // An array of pairs rather than an object keeps the order of the fields and any repeated key.
    pairs.push_back(Json::array({std::string(key), std::string(value)}));
  }
  out["fields"] = std::move(pairs);
  out["verdict"] = verdict_json(explanation.verdict);
  out["decided_by"] = explanation.decided_by;
  // The derivation is added only on request, and only as an extra member; replay reads none of it.
  if (derivation) {
    out["explanation"] = explanation_json(explanation);
  }
  return out;
}

std::string json_line(const Json& json) { return json_text(json) + '\n'; }

std::string explanation_text(const Explanation& explanation) {
  std::string out = "intent:   ";
  out += explanation.intent;
  out += " (effect ";
  out += source_name(explanation.effect);
  out += ")\nfields:";
  if (explanation.fields.empty()) out += "   (none)";
  out += '\n';
  for (const auto& field : explanation.fields) {
    out += "  " + field.key + " = " + field.value;
    if (field.normalized) out += "   (normalized: " + *field.normalized + ")";
    out += '\n';
  }
  out += "pre-conditions:";
  if (explanation.pre_conditions.empty()) out += " (none)";
  out += '\n';
  for (const auto& step : explanation.pre_conditions) {
    out += "  pre " + std::to_string(step.index) + " (line " + std::to_string(step.line) +
           ", column " + std::to_string(step.col) + ")\n";
    std::string_view comment = step.comment;
    // Each line of a multi-line comment gets its own "// " prefix; "a\nb" gives two lines, and
    // "a\n" gives one, since the empty rest ends the loop.
    while (!comment.empty()) {
      const std::size_t end = comment.find('\n');
      out += "    // ";
      out += comment.substr(0, end);
      out += '\n';
      // Without a further newline the rest is emptied, which ends the loop.
      comment = end == std::string_view::npos ? std::string_view() : comment.substr(end + 1);
    }
    out += "    " + step.text + "\n    -> ";
    out += outcome_name(step.outcome);
    if (step.outcome == PreConditionOutcome::Error) out += ": " + step.error;
    out += '\n';
  }
  out += "conscience:";
  // An empty predicate list means evaluation stopped before the conscience, so it is shown as not
  // reached rather than as empty.
  if (explanation.predicates.empty()) out += " not reached";
  out += '\n';
  for (const auto& step : explanation.predicates) {
    out += "  " + step.name + ": ";
    out += action_name(step.action);
    if (step.action == PredicateAction::Deny) {
      out += step.second_sweep ? " (every value and reading): " : ": ";
      out += step.reason;
    }
    out += '\n';
  }
  out += "decided by: " + explanation.decided_by + '\n';
  return out;
}

}  // namespace ordel::cli
