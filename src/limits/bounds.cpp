/*
 * Gives meaning to each intent's `bound` clause. read_bounds picks, for each intent name, the last
 * declaration in the module and hands each one with entries to an IntentReader. The reader looks
 * each entry's name up in kEntries and parses its value text with plain_number, is_identifier or
 * parse_duration, filling one IntentLimits. It refuses repeats through its flags and the limits
 * already read. The first failure ends the whole read with a HaltUnknown error naming the intent
 * and the entry.
 */
#include "limits/bounds.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <utility>

namespace ordel {

namespace {

// The entry names, one row each; the reader dispatches on the kind.
enum class EntryKind : std::uint8_t { MaxCalls, MaxSum, Window, Per };
struct EntryRow {
  std::string_view name;
  EntryKind kind;
  std::string_view form;  // for error texts
};
// Lookup is by exact name; a name not in this table is reported with the list known_entries()
// builds from these rows, so a new row appears in that message without further change.
constexpr auto kEntries = std::to_array<EntryRow>({
    {"max_calls", EntryKind::MaxCalls, "max_calls(N)"},
    {"max_sum", EntryKind::MaxSum, "max_sum(FIELD, X)"},
    {"window", EntryKind::Window, "window(DURATION), e.g. window(10m)"},
    {"per", EntryKind::Per, "per(session | agent | principal | global)"},
});

// Joins every row's form with ", " for the unknown-entry message.
std::string known_entries() {
  std::string out;
  for (const EntryRow& row : kEntries) {
    out += out.empty() ? "" : ", ";
    out += row.form;
  }
  return out;
}

// number -> digit+ [ "." digit+ ]: the value's whole text, finite and at
// most 2^53 so that sums stay exact for whole numbers.
std::optional<double> plain_number(std::string_view text, bool whole) {
  // With `whole` any dot fails; otherwise one dot is allowed, and only after a digit, so "12.50"
  // passes while ".5", "1.2.3", "1e3" and "-1" fail in the loop.
  std::size_t digits = 0;
  std::size_t dots = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !whole && digits > 0 && dots == 0) {
      ++dots;
    } else {
      return std::nullopt;
    }
  }
  // The loop lets "1." through, so a trailing dot is refused here; digits == 0 also catches the
  // empty text before back() is reached.
  if (digits == 0 || text.back() == '.') {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      value > 9007199254740992.0) {
    return std::nullopt;
  }
  return value;
}

// Any byte from 0x80 up is accepted, so non-ASCII field names pass; an empty text or a leading
// digit does not.
bool is_identifier(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) {
    return false;
  }
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || static_cast<unsigned char>(c) >= 0x80;
  });
}

// Holds a reference to the intent, so it must not outlive it; read() moves out_ away, so it is
// called once.
class IntentReader {
 public:
  explicit IntentReader(const IntentDecl& intent) : intent_(intent) { out_.intent = intent.name; }

  Result<IntentLimits> read() {
    for (const IntentBound& entry : intent_.bound) {
      ORDEL_TRY(read_entry(entry));
    }
    // Only max_calls and max_sum add limits, so a clause of window and per alone ends here;
    // front() is valid because read_bounds skips intents whose clause is empty.
    if (out_.limits.empty()) {
      return error(intent_.bound.front(),
                   "window and per shape a limit, and the clause has none (add max_calls(N) or "
                   "max_sum(FIELD, X))");
    }
    return std::move(out_);
  }

 private:
  Result<void> read_entry(const IntentBound& entry) {
    const auto row = std::ranges::find(kEntries, entry.name, &EntryRow::name);
    if (row == kEntries.end()) {
      return error(entry, "unknown bound entry (known: " + known_entries() + ")");
    }
    const std::string_view value = entry.value;
    switch (row->kind) {
      case EntryKind::MaxCalls: {
        const auto maximum = plain_number(value, true);
        if (!maximum) {
          return error(entry, "expected a whole number of calls, as in " +
                                  std::string(row->form));
        }
        if (has_calls_) {
          return error(entry, "max_calls is given twice");
        }
        has_calls_ = true;
        // An empty field marks a call count; the entry text is rebuilt from the value, e.g.
        // "max_calls(100)".
        out_.limits.push_back(Limit{"", *maximum, "max_calls(" + std::string(value) + ")"});
        return {};
      }
      case EntryKind::MaxSum: {
        // Splits at the first comma: "amount,500" gives field "amount" and number "500"; without a
        // comma the number is empty and plain_number fails as well.
        const std::size_t comma = value.find(',');
        const std::string_view field = value.substr(0, comma);
        const std::string_view number =
            comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        const auto maximum = plain_number(number, false);
        if (comma == std::string_view::npos || !is_identifier(field) || !maximum) {
          return error(entry, "expected a field name and a non-negative number, as in "
                              "max_sum(amount, 500)");
        }
        // Only max_sum limits can match, since max_calls stores an empty field and is_identifier
        // refuses one.
        const bool repeated = std::ranges::any_of(
            out_.limits, [&](const Limit& limit) { return limit.field == field; });
        if (repeated) {
          return error(entry, "max_sum of " + std::string(field) + " is given twice");
        }
        out_.limits.push_back(Limit{std::string(field), *maximum,
                                    "max_sum(" + std::string(field) + ", " +
                                        std::string(number) + ")"});
        return {};
      }
      case EntryKind::Window: {
        const auto window = parse_duration(value);
        if (!window) {
          return error(entry, "expected a duration: a whole number followed by s, m, h or d, as "
                              "in window(30s), window(10m), window(24h), window(7d)");
        }
        if (out_.window_ms) {
          return error(entry, "window is given twice");
        }
        out_.window_ms = *window;
        out_.window_text = value;
        return {};
      }
      case EntryKind::Per: {
        const auto scope = std::ranges::find(kLimitScopeNames, value);
        if (scope == kLimitScopeNames.end()) {
          return error(entry, "expected one of session, agent, principal, global");
        }
        if (has_scope_) {
          return error(entry, "per is given twice");
        }
        has_scope_ = true;
        // The enumerator is the name's position in kLimitScopeNames, so that array's order must
        // follow LimitScope's.
        out_.scope = static_cast<LimitScope>(scope - kLimitScopeNames.begin());
        return {};
      }
    }
    return {};
  }

  // Builds e.g. "intent I: bound entry window(5x): expected a duration...", located at the entry's
  // span.
  std::unexpected<PolicyError> error(const IntentBound& entry, const std::string& problem) const {
    return fail(ErrorKind::HaltUnknown,
                "intent " + intent_.name + ": bound entry " + entry.name + "(" + entry.value +
                    "): " + problem,
                entry.span);
  }

  const IntentDecl& intent_;
  IntentLimits out_;
  bool has_calls_ = false;
  bool has_scope_ = false;
};

}  // namespace

std::optional<std::int64_t> parse_duration(std::string_view text) {
  if (text.size() < 2) {
    return std::nullopt;
  }
  std::int64_t unit_ms = 0;
  switch (text.back()) {
    case 's': unit_ms = 1000; break;
    case 'm': unit_ms = 60 * 1000; break;
    case 'h': unit_ms = 60 * 60 * 1000; break;
    case 'd': unit_ms = 24 * 60 * 60 * 1000; break;
    default: return std::nullopt;
  }
  const std::string_view digits = text.substr(0, text.size() - 1);
  std::int64_t count = 0;
  // from_chars accepts a leading '-', so signs are refused explicitly; "10m" gives count 10
  // against a cap of 3650*86400000/60000 = 5256000, and a result of 600000 ms.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // At most ten years, so that start + window never overflows.
  if (error != std::errc() || end != digits.data() + digits.size() || digits[0] == '+' ||
      digits[0] == '-' || count <= 0 || count > 3650LL * 24 * 60 * 60 * 1000 / unit_ms) {
    return std::nullopt;
  }
  return count * unit_ms;
}

Result<std::vector<IntentLimits>> read_bounds(const Module& module) {
  // As the engine does, the last declaration of a name is the intent.
  std::unordered_map<std::string_view, const IntentDecl*> last;
  // First pass: later declarations overwrite earlier ones; the keys view names owned by the
  // module.
  for (const Declaration& declaration : module.declarations) {
    if (const auto* intent = std::get_if<IntentDecl>(&declaration.node)) {
      last.insert_or_assign(intent->name, intent);
    }
  }
  std::vector<IntentLimits> out;
  for (const Declaration& declaration : module.declarations) {
    const auto* intent = std::get_if<IntentDecl>(&declaration.node);
    // Second pass keeps source order, emitting only the declaration `last` chose and only when its
    // clause has entries; the first intent whose bounds fail ends the read.
    if (intent == nullptr || last.at(intent->name) != intent || intent->bound.empty()) {
      continue;
    }
    ORDEL_ASSIGN_OR_RETURN(IntentLimits limits, IntentReader(*intent).read());
    out.push_back(std::move(limits));
  }
  return out;
}

}  // namespace ordel
