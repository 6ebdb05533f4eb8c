// Tool arguments as the texts a policy's fields hold, converted as the
// Python package's fields_from_args converts the same values: a string
// unchanged; true/false as "true"/"false"; a number as its JSON text (as
// Python writes it); null leaves the field out; arrays and objects as
// compact JSON text with non-ASCII kept as is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli.h"
#include "report/json.h"

namespace ordel::cli {

// Keys only the host may set: a model-supplied key whose lower-case form is
// "authorized" or "verified" is removed before verification.
[[nodiscard]] bool is_host_only_field(std::string_view key);

// The text of a double as Python's repr() and json.dumps write it ("3.0",
// "1e+16", "1e-05", "1000000000000000.0"). Infinities and NaN have none; the
// error names the argument `key`.
[[nodiscard]] CliResult<std::string> float_field_text(std::string_view key, double value);

// The field text of one argument; nothing for null. `value` must nest at
// most a bounded depth (the caller's parse limits it).
[[nodiscard]] CliResult<std::optional<std::string>> field_text(std::string_view key,
                                                               const Json& value);

}  // namespace ordel::cli
