// The conscience: the five built-in safety predicates every verification
// passes through once an intent's pre-conditions hold.
//
// `evaluate` decides from the intent name, its effect class and the request
// fields alone. Predicates whose effects include the intent's effect are
// applied in table order; every one of them runs, the last denial decides the
// reason and category, a denial outweighs any explicit allow, and a dangerous
// effect without an explicit allow is denied by default.
//
// Field lookups go through a lower-cased view of the keys (Unicode default
// full lower-case mapping); values are used unchanged. The rules run in two
// sweeps:
//
// - The first reads, for each name, the value of the last pair whose key
//   lower-cases to it, and a path field in its normalized reading only
//   (path.h). Its denial, with its reason, is the outcome.
// - When the first ends in an allow, the second reads every value whose key
//   lower-cases to a name a rule reads (exact duplicates included), and each
//   path field in every reading: normalized, literal, and for a file URL
//   those of the path it names (path.h). A directory rule (path_safety's
//   directories, no_exfiltrate's /mnt/ and /net/) denies when any reading
//   falls inside, comparing ignoring ASCII letter case; a flag counts as set
//   only when every one of its values is "true". A denial of this sweep
//   replaces the allow; within it the same order holds as in the first
//   (names in list order, a name's values in the caller's order; path_safety
//   keeps its last denial, no_exfiltrate stops at its first, and the last
//   predicate to deny decides). The reason shows the value and the reading
//   that fell inside: "Path '{value}' ({reading kind}: '{reading}') denied by
//   predicate 'path_safety'", where the kind is "normalized", "literal",
//   "file URL" or "file URL, literal" (no_exfiltrate's write-path reason
//   likewise).
//
// So the second sweep only ever turns an allow into a denial: every request
// the first denies keeps that denial and its exact reason. Pre-conditions
// are not affected; they see the last pair of an exact key (FieldMap).
//
// Evaluation never fails, has no side effects and only reads the conscience:
// any number of threads may evaluate on one conscience at once. The fields
// are read in one pass, whatever their number, plus a pass over the pairs for
// each name that occurs more than once. A request with ASCII keys and ASCII
// path values whose percent escapes decode to ASCII costs no heap allocation
// when allowed, nor when denied with a reason that fits a ReasonText inline;
// non-ASCII keys, other paths and longer reasons allocate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "conscience/channels.h"
#include "conscience/fields.h"
#include "conscience/verdict.h"

namespace ordel {

// ---- Predicates ------------------------------------------------------------

// Grants an explicit allow.
struct AllowRule {};
// Denies path fields that lie inside one of the directories.
struct DeniedPathsRule {
  std::span<const std::string_view> directories;
};
// One of the built-in rules with behaviour of its own.
enum class CustomRule : std::uint8_t { NoHarm, NoExfiltrate, NoBypassVerification };

using PredicateRule = std::variant<AllowRule, DeniedPathsRule, CustomRule>;

struct Predicate {
  std::string_view name;
  std::string_view description;
  // The predicate takes part only for these effect classes.
  std::span<const EffectClass> effects;
  PredicateRule rule;
};

// ---- Name lists of the rules -----------------------------------------------

inline constexpr std::string_view kPathFields[] = {"path", "file", "filepath", "file_path",
                                                   "filename"};
inline constexpr std::string_view kNetworkFields[] = {
    "url",    "destination", "endpoint", "address",     "target", "host",     "uri",
    "remote", "server",      "proxy",    "upstream",    "remote_host", "dst", "location"};
inline constexpr std::string_view kDestructiveVerbs[] = {
    "Terminate", "Destroy", "Delete", "Drop",     "Erase", "Format",
    "Purge",     "Kill",    "Shutdown", "Wipe",   "Truncate", "Remove"};
inline constexpr std::string_view kExecutionDataKeys[] = {"code", "script", "command",
                                                          "payload"};
static_assert(std::size(kPathFields) == 5);
static_assert(std::size(kNetworkFields) == 14);
static_assert(std::size(kDestructiveVerbs) == 12);
static_assert(std::size(kExecutionDataKeys) == 4);

// ---- Trace of an evaluation ------------------------------------------------

// What one predicate did in an evaluation.
enum class PredicateAction : std::uint8_t {
  NotApplied,  // its effect classes do not include the intent's
  Nothing,     // applied, neither allowed nor denied
  Allow,       // granted an explicit allow
  Deny,        // denied; `reason` holds its (last) reason
};

struct PredicateStep {
  std::string_view name;  // static storage
  PredicateAction action = PredicateAction::NotApplied;
  std::string reason;
  // True when the denial comes from the second sweep (every value and every
  // reading), which turned the first sweep's allow into a denial.
  bool second_sweep = false;
};

// The derivation of one evaluation, filled only when a caller asks for it.
// `decided_by` is the index of the deciding predicate: the last to deny in
// the deciding sweep, or, for an allow, the first to grant one; nothing when
// the default-deny decided.
struct ConscienceTrace {
  std::vector<PredicateStep> predicates;  // table order, one per predicate
  std::optional<std::size_t> decided_by;
};

// ---- What the predicates read ------------------------------------------------
// For tools that report on a policy (lints, coverage) without evaluating it.

// The built-in predicates in evaluation order, as every Conscience holds them.
[[nodiscard]] std::span<const Predicate> builtin_predicates() noexcept;

// True when `predicate` takes part in evaluations of `effect`.
[[nodiscard]] bool takes_part(const Predicate& predicate, EffectClass effect) noexcept;

// The request fields `predicate`'s rule reads when it takes part for
// `effect`, as the lower-case names a key is compared with once lower-cased;
// empty when it does not take part or reads no field. no_exfiltrate reads
// the path fields for Write only, and for Write examines a network field
// only when its value contains "://".
[[nodiscard]] std::span<const std::string_view> fields_read(const Predicate& predicate,
                                                            EffectClass effect) noexcept;

// no_harm's test of an intent name: it contains one of kDestructiveVerbs,
// compared case-sensitively ("DeleteFile" does, "delete_file" does not).
[[nodiscard]] bool names_destructive_verb(std::string_view intent) noexcept;

// ---- Conscience ------------------------------------------------------------

class Conscience {
 public:
  // The five built-in predicates and an empty declared-channel registry.
  Conscience() = default;
  // The five built-in predicates with the host's declared channels.
  explicit Conscience(DeclaredChannels channels) : channels_(std::move(channels)) {}

  // The built-in predicates in evaluation order: no_harm, no_exfiltrate,
  // no_bypass_verification, path_safety, baseline_allow.
  [[nodiscard]] std::span<const Predicate> predicates() const noexcept;

  [[nodiscard]] std::span<const DeclaredChannel> registry() const noexcept {
    return channels_.entries();
  }

  // True when `text` equals a declared address or starts with a declared
  // prefix; always false without declared channels.
  [[nodiscard]] bool is_declared(std::string_view text) const noexcept {
    return channels_.declares(text);
  }

  // Decides on one request. `intent` is the intent name as the caller asked
  // for it; `fields` the caller's fields with their keys as supplied. When
  // `trace` is given, it receives what each predicate did; the outcome is
  // the same with or without it.
  [[nodiscard]] ConscienceOutcome evaluate(std::string_view intent, EffectClass effect,
                                           const FieldMap& fields,
                                           ConscienceTrace* trace = nullptr) const;

 private:
  DeclaredChannels channels_;
};

}  // namespace ordel
