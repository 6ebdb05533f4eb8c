// Decision records: one JSON object per verification, with what it takes to
// verify the request again (the fields, the declared channels) and what was
// decided (the verdict and the deciding step), optionally with the whole
// derivation. The schema is described in docs/decision-records.md; a change
// to it raises kRecordVersion.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "engine/engine.h"
#include "report/json.h"

namespace ordel::cli {

// The lower-case hexadecimal SHA-256 digest of `bytes`.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// The policy a record was decided under.
struct RecordPolicy {
  std::string path;
  std::string sha256;
};

// The decision record of `explanation`; with `derivation`, the explanation
// is included under "explanation".
[[nodiscard]] Json decision_record(const RecordPolicy& policy, const ChannelArgs& channels,
                                   std::span<const FieldPair> fields,
                                   const Explanation& explanation, bool derivation);

// `json` on one line; text that is not UTF-8 is replaced, never thrown on.
[[nodiscard]] std::string json_line(const Json& json);

// The derivation for people: fields, pre-conditions, predicates, the
// deciding step (the verdict follows separately).
[[nodiscard]] std::string explanation_text(const Explanation& explanation);

}  // namespace ordel::cli
