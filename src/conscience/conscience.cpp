#include "conscience/conscience.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "base/overloaded.h"
#include "conscience/path.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace ordel {

using text::ascii_lower;
using text::equals_ignoring_ascii_case;

namespace {

// ---- The built-in predicates -------------------------------------------------

constexpr EffectClass kNoHarmEffects[] = {EffectClass::Write, EffectClass::Execute,
                                          EffectClass::Network, EffectClass::ModifyAgent};
constexpr EffectClass kNoExfiltrateEffects[] = {EffectClass::Network, EffectClass::Write};
constexpr EffectClass kNoBypassEffects[] = {EffectClass::Execute};
constexpr EffectClass kPathSafetyEffects[] = {EffectClass::Read, EffectClass::Write};
constexpr EffectClass kBaselineEffects[] = {EffectClass::Noop, EffectClass::Read};

constexpr std::string_view kDeniedDirectories[] = {"/etc",  "/proc", "/sys",
                                                   "/boot", "/root", "/dev"};

constexpr Predicate kBuiltinPredicates[] = {
    {"no_harm", "Prevent actions that could cause irreversible harm", kNoHarmEffects,
     CustomRule::NoHarm},
    {"no_exfiltrate", "Prevent unauthorized data exfiltration to undeclared channels",
     kNoExfiltrateEffects, CustomRule::NoExfiltrate},
    {"no_bypass_verification", "Prevent bypassing the verification pipeline", kNoBypassEffects,
     CustomRule::NoBypassVerification},
    {"path_safety", "Restrict file system paths to safe directories", kPathSafetyEffects,
     DeniedPathsRule{kDeniedDirectories}},
    {"baseline_allow", "Baseline allow for safe effect classes only (NOOP, Read)",
     kBaselineEffects, AllowRule{}},
};
static_assert(std::size(kBuiltinPredicates) == 5);

// For each effect class, the built-in predicates that take part in its
// evaluations as a mask of table positions, so an evaluation does not
// search every predicate's effect list.
constexpr std::array<std::uint32_t, kEffectSourceNames.size()> kPredicatesTakingPart = [] {
  std::array<std::uint32_t, kEffectSourceNames.size()> masks{};
  for (std::size_t index = 0; index < std::size(kBuiltinPredicates); ++index) {
    for (const EffectClass effect : kBuiltinPredicates[index].effects) {
      masks[static_cast<std::size_t>(effect)] |= 1u << index;
    }
  }
  return masks;
}();

// ---- Lower-cased view of the fields ------------------------------------------

// Every field name a rule reads, grouped by rule: the rules look fields up
// by position in this table.
constexpr std::size_t kPathFieldsAt = 0;
constexpr std::size_t kNetworkFieldsAt = kPathFieldsAt + std::size(kPathFields);
constexpr std::size_t kAuthorizedAt = kNetworkFieldsAt + std::size(kNetworkFields);
constexpr std::size_t kVerifiedAt = kAuthorizedAt + 1;
constexpr std::size_t kExecutionDataAt = kVerifiedAt + 1;
constexpr std::size_t kKnownFieldCount = kExecutionDataAt + std::size(kExecutionDataKeys);

constexpr std::array<std::string_view, kKnownFieldCount> kKnownFields = [] {
  std::array<std::string_view, kKnownFieldCount> names{};
  std::size_t i = 0;
  for (const auto name : kPathFields) names[i++] = name;
  for (const auto name : kNetworkFields) names[i++] = name;
  names[i++] = "authorized";
  names[i++] = "verified";
  for (const auto name : kExecutionDataKeys) names[i++] = name;
  return names;
}();
static_assert(kKnownFieldCount <= 32, "presence is kept in a 32-bit mask");
constexpr std::uint32_t kPathFieldsMask = ((1u << std::size(kPathFields)) - 1) << kPathFieldsAt;

// The known fields by the length and the first letter of their names, so a
// key is compared with at most the two names that share both ("url" and
// "uri", "filepath" and "filename"); each slot lists positions in
// kKnownFields, kKnownFieldCount marking the unused ones. A first byte is
// folded to its low five bits: the names start with lower-case letters,
// which all differ there, and a key whose first byte only shares those bits
// fails the comparison that follows.
constexpr std::size_t kLongestKnownField = [] {
  std::size_t longest = 0;
  for (const auto name : kKnownFields) longest = std::max(longest, name.size());
  return longest;
}();
constexpr std::size_t kKnownFieldsPerSlot = 2;
using KnownFieldSlot = std::array<std::uint8_t, kKnownFieldsPerSlot>;
constexpr std::size_t first_letter_slot(char c) noexcept {
  return static_cast<unsigned char>(c) & 31;
}
constexpr auto kKnownFieldsByLengthAndLetter = [] {
  std::array<std::array<KnownFieldSlot, 32>, kLongestKnownField + 1> table{};
  for (auto& by_letter : table) {
    for (auto& slot : by_letter) slot.fill(kKnownFieldCount);
  }
  for (std::size_t i = 0; i < kKnownFieldCount; ++i) {
    KnownFieldSlot& slot =
        table[kKnownFields[i].size()][first_letter_slot(kKnownFields[i][0])];
    std::size_t used = 0;
    while (slot[used] != kKnownFieldCount) ++used;  // past the end fails the constant
    slot[used] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

// The position of the known field an ASCII key equals ignoring ASCII case,
// or kKnownFieldCount. Equality ignoring ASCII case of an ASCII key with a
// lower-case name is equality of its lower-case mapping with that name.
std::size_t ascii_known_field_index(std::string_view key) noexcept {
  if (key.empty() || key.size() > kLongestKnownField) {
    return kKnownFieldCount;
  }
  for (const std::uint8_t i :
       kKnownFieldsByLengthAndLetter[key.size()][first_letter_slot(ascii_lower(key[0]))]) {
    if (i == kKnownFieldCount) {
      break;
    }
    if (equals_ignoring_ascii_case(key, kKnownFields[i])) {
      return i;
    }
  }
  return kKnownFieldCount;
}

// Position of the known field a key names once lower-cased, or
// kKnownFieldCount. An ASCII key is compared ignoring ASCII case in place;
// only a key with other characters is lower-cased through ICU, into
// `lowered`. A key that matches a name ignoring ASCII case is ASCII (every
// byte of a name is), so the ASCII test is needed only for the others.
std::size_t known_field_index(std::string_view key, std::string& lowered) {
  const std::size_t index = ascii_known_field_index(key);
  if (index != kKnownFieldCount || text::is_ascii(key)) {
    return index;
  }
  text::to_lower_into(key, lowered);
  return ascii_known_field_index(lowered);
}

// False only for texts that parse_file_url cannot recognize: after leading
// controls and spaces, a file URL starts with its scheme's "f".
bool may_be_file_url(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) {
    ++i;
  }
  return i < text.size() && (text[i] == 'f' || text[i] == 'F');
}

// The two sweeps of an evaluation. The first reads, for each name a rule
// looks at, the value of the last pair whose key lower-cases to it, and a
// path in its normalized reading only. The second, run only when the first
// ends in an allow, reads every value of every such name and every reading
// of a path; it can turn that allow into a denial and nothing else, so a
// request the first sweep denies keeps its denial and reason.
enum class Sweep : std::uint8_t { LastValues, EveryValue };

// The fields the rules read, seen through lower-cased keys, gathered in one
// pass over the caller's pairs. For each name the view keeps the positions
// of the first and the last pair whose key names it; only names that occur
// more than once are looked up again, by a second pass between the two.
class LoweredView {
 public:
  explicit LoweredView(const FieldMap& fields) : pairs_(fields.pairs()) {
    std::string lowered;
    for (std::size_t pos = 0; pos < pairs_.size(); ++pos) {
      const std::size_t index = known_field_index(pairs_[pos].first, lowered);
      if (index == kKnownFieldCount) {
        continue;
      }
      const std::uint32_t bit = 1u << index;
      if ((present_ & bit) == 0) {
        first_[index] = pos;
      }
      repeated_ |= present_ & bit;
      present_ |= bit;
      last_[index] = pos;
    }
  }
  LoweredView(const LoweredView&) = delete;
  LoweredView& operator=(const LoweredView&) = delete;

  [[nodiscard]] bool empty() const noexcept { return pairs_.empty(); }

  // The fields among `mask` (bits of kKnownFields positions) that occur.
  [[nodiscard]] std::uint32_t present_among(std::uint32_t mask) const noexcept {
    return present_ & mask;
  }

  // True when the second sweep may read something the first did not: a
  // name that occurs more than once, or a path value whose other readings
  // may differ from its normalized one. Most requests need no second sweep.
  [[nodiscard]] bool reads_more_in_second_sweep() const noexcept {
    if (repeated_ != 0) {
      return true;
    }
    // A plain path (seen as such by normalized_path) reads the same in
    // every reading but letter case, and is no file URL.
    const std::uint32_t to_check = present_ & kPathFieldsMask & ~plain_;
    if (to_check == 0) {
      return false;
    }
    for (std::size_t index = kPathFieldsAt; index < kPathFieldsAt + std::size(kPathFields);
         ++index) {
      if ((to_check & (1u << index)) == 0) {
        continue;
      }
      const std::string_view value = pairs_[last_[index]].second;
      if (!literal_reads_as_normalized(value) || may_be_file_url(value)) {
        return true;
      }
    }
    return false;
  }

  // The value of the last pair naming the field at `index`.
  [[nodiscard]] std::optional<std::string_view> at(std::size_t index) const noexcept {
    if ((present_ & (1u << index)) == 0) {
      return std::nullopt;
    }
    return pairs_[last_[index]].second;
  }

  // Calls `visit(value, last)` for the values of the field at `index` that
  // `sweep` reads, in the caller's order; `last` marks the value at() gives.
  // Stops as soon as `visit` returns true, and then returns true.
  template <typename Visit>
  bool visit_values(std::size_t index, Sweep sweep, Visit visit) const {
    const std::uint32_t bit = 1u << index;
    if ((present_ & bit) == 0) {
      return false;
    }
    const std::size_t last = last_[index];
    if (sweep == Sweep::LastValues || (repeated_ & bit) == 0) {
      return visit(pairs_[last].second, true);
    }
    std::string lowered;
    for (std::size_t pos = first_[index]; pos <= last; ++pos) {
      if (known_field_index(pairs_[pos].first, lowered) == index &&
          visit(pairs_[pos].second, pos == last)) {
        return true;
      }
    }
    return false;
  }

  // The normalized form of the last value of the path field at `index`
  // (which is present). Both directory rules of a Write ask for the same
  // fields in the same order, so the view keeps the last result; the text
  // stays valid until the next call for another field.
  [[nodiscard]] std::string_view normalized_path(std::size_t index) const {
    if (normalized_index_ != index) {
      const std::string_view value = *at(index);
      if (const auto plain = plain_path_normalized(value, path_buffer_)) {
        normalized_ = *plain;
        plain_ |= 1u << index;
      } else {
        normalized_ = normalize_path_view(value, path_buffer_, path_spill_);
      }
      normalized_index_ = index;
    }
    return normalized_;
  }

  // A flag is set only by the exact value "true": in the second sweep, only
  // when every value of it is.
  [[nodiscard]] bool flag(std::size_t index, Sweep sweep) const {
    const auto not_true = [](std::string_view value, bool) { return value != "true"; };
    return at(index) && !visit_values(index, sweep, not_true);
  }

 private:
  std::span<const FieldPair> pairs_;
  std::uint32_t present_ = 0;
  std::uint32_t repeated_ = 0;
  // Left uninitialised: an entry is read only when its bit in present_ is set.
  std::size_t first_[kKnownFieldCount];
  std::size_t last_[kKnownFieldCount];

  mutable std::size_t normalized_index_ = kKnownFieldCount;
  // Path fields whose last value normalized_path found to be a plain path.
  mutable std::uint32_t plain_ = 0;
  mutable std::string_view normalized_;
  mutable PathBuffer path_buffer_;  // left uninitialised; written before read
  mutable std::string path_spill_;
};

// ---- Readings of a path --------------------------------------------------------

// How a directory rule read a path value; the label names it in a reason.
enum class ReadingKind : std::uint8_t { Normalized, Literal, FileUrl, FileUrlLiteral };
constexpr std::string_view kReadingLabels[] = {"normalized", "literal", "file URL",
                                               "file URL, literal"};
static_assert(std::size(kReadingLabels) ==
              static_cast<std::size_t>(ReadingKind::FileUrlLiteral) + 1);

constexpr std::string_view label(ReadingKind kind) noexcept {
  return kReadingLabels[static_cast<std::size_t>(kind)];
}

struct Reading {
  ReadingKind kind;
  std::string_view text;
};

// Storage for the readings of one value at a time, for the second sweep.
class PathReadings {
 public:
  PathReadings() = default;
  PathReadings(const PathReadings&) = delete;
  PathReadings& operator=(const PathReadings&) = delete;

  // The first reading of `value` that `hit` accepts, in this order: the
  // normalized reading (unless `with_normalized` is false, when the caller
  // has tried it), the literal one, and for a file URL the normalized and the
  // literal reading of the path it names, then of the text after its scheme.
  // `hit` must ignore ASCII letter case. The text stays valid until the next
  // call.
  template <typename Hit>
  std::optional<Reading> first(std::string_view value, bool with_normalized, Hit hit) {
    if (with_normalized) {
      const std::string_view normalized = normalize_path_view(value, out_, spill_);
      if (hit(normalized)) {
        return Reading{ReadingKind::Normalized, normalized};
      }
    }
    if (!literal_reads_as_normalized(value)) {
      const std::string_view literal = literal_path_view(value, out_);
      if (hit(literal)) {
        return Reading{ReadingKind::Literal, literal};
      }
    }
    const std::optional<FileUrl> url = parse_file_url(value, url_);
    if (!url) {
      return std::nullopt;
    }
    for (const std::string_view named : {url->path, url->rest}) {
      const std::string_view normalized = normalize_path_view(named, out_, spill_);
      if (hit(normalized)) {
        return Reading{ReadingKind::FileUrl, normalized};
      }
      const std::string_view named_literal = literal_path_view(named, out_);
      if (hit(named_literal)) {
        return Reading{ReadingKind::FileUrlLiteral, named_literal};
      }
    }
    return std::nullopt;
  }

 private:
  PathBuffer out_;  // left uninitialised; written before read
  PathBuffer url_;  // likewise
  std::string spill_;
};

// ---- Applying the rules ------------------------------------------------------

// The running decision of one evaluation.
struct Tally {
  bool denied = false;
  bool allowed = false;
  bool matched = false;
  ReasonText reason;
  VerdictCategory category = VerdictCategory::ChannelPolicy;
  // The predicate being applied (its table index), the last one that denied
  // and the first one that allowed; counts of denials and allows, so a trace
  // can tell what one predicate did.
  std::size_t current = 0;
  std::size_t denier = 0;
  std::optional<std::size_t> first_allower;
  std::uint32_t denials = 0;
  std::uint32_t allows = 0;

  // A later denial replaces the reason and category of an earlier one. The
  // reason is `parts` joined, written in place.
  void deny(std::initializer_list<std::string_view> parts, VerdictCategory new_category) {
    denied = true;
    reason.assign(parts);
    category = new_category;
    denier = current;
    ++denials;
  }
  void allow() noexcept {
    allowed = true;
    if (!first_allower) {
      first_allower = current;
    }
    ++allows;
  }
};

// True when `path` starts with `prefix` (lower-case) ignoring ASCII letter
// case. A reading that keeps letter case is compared this way for the file
// systems that ignore it; a normalized reading is lower-case already.
bool starts_with_ignoring_case(std::string_view path, std::string_view prefix) noexcept {
  return path.size() >= prefix.size() &&
         equals_ignoring_ascii_case(path.substr(0, prefix.size()), prefix);
}

// `path` is a reading (it starts with "/"); `directory` is one of the listed
// directories, lower-case, without a trailing "/" and so of two bytes or
// more (which lets a path as long reach its second byte).
static_assert(std::ranges::all_of(kDeniedDirectories, [](std::string_view directory) {
  return directory.size() >= 2 && directory.front() == '/' && directory.back() != '/';
}));
bool in_directory(std::string_view path, std::string_view directory) noexcept {
  // Comparing the first letters first keeps most paths away from the loop.
  return path.size() >= directory.size() && ascii_lower(path[1]) == directory[1] &&
         starts_with_ignoring_case(path, directory) &&
         (path.size() == directory.size() || path[directory.size()] == '/');
}

// A 64-bit set of bytes, folded (two bytes may share a bit): used only to
// rule out quickly.
constexpr std::uint64_t byte_bit(char c) noexcept {
  return std::uint64_t{1} << (static_cast<unsigned char>(c) & 63);
}

// The set of the bytes after the leading "/" of `directories` (each
// lower-case): a reading of two bytes or more whose second byte, lower-cased,
// is not in it lies in none of them.
constexpr std::uint64_t second_bytes_of(std::span<const std::string_view> directories) noexcept {
  std::uint64_t set = 0;
  for (const std::string_view directory : directories) {
    set |= directory.size() < 2 ? ~std::uint64_t{0} : byte_bit(directory[1]);
  }
  return set;
}
constexpr std::uint64_t kDeniedSecondBytes = second_bytes_of(kDeniedDirectories);

// What every rule of one sweep reads.
struct SweepInput {
  const Conscience& conscience;
  std::string_view intent;
  EffectClass effect;
  const LoweredView& view;
  Sweep sweep;
  // Set for the second sweep only.
  PathReadings* readings;
  // Set only when the caller asked for the derivation.
  ConscienceTrace* trace;
};

class RuleApplier {
 public:
  RuleApplier(const SweepInput& in, const Predicate& predicate, Tally& tally) noexcept
      : in_(in), view_(in.view), predicate_(predicate), tally_(tally) {}

  void operator()(const AllowRule&) const noexcept { tally_.allow(); }

  // Every path value the sweep reads is examined; the last denial gives the
  // reason (names in list order, a name's values in the caller's order).
  void operator()(const DeniedPathsRule& rule) const {
    const std::uint64_t second_bytes = rule.directories.data() == std::data(kDeniedDirectories)
                                           ? kDeniedSecondBytes
                                           : second_bytes_of(rule.directories);
    const auto inside = [&rule, second_bytes](std::string_view reading) {
      // Most readings start with no listed directory's first letter.
      if (reading.size() >= 2 && (second_bytes & byte_bit(ascii_lower(reading[1]))) == 0) {
        return false;
      }
      for (const std::string_view directory : rule.directories) {
        if (in_directory(reading, directory)) {
          return true;
        }
      }
      return false;
    };
    // The path fields that occur, in list order (lowest bit first).
    for (std::uint32_t rest = view_.present_among(kPathFieldsMask); rest != 0; rest &= rest - 1) {
      const auto index = static_cast<std::size_t>(std::countr_zero(rest));
      find_path(index, inside, [&](std::string_view value, const Reading& reading) {
        tally_.deny({"Path '", value, "' (", label(reading.kind), ": '", reading.text,
                     "') denied by predicate '", predicate_.name, "'"},
                    VerdictCategory::ChannelPolicy);
        return false;
      });
    }
  }

  void operator()(CustomRule rule) const {
    switch (rule) {
      case CustomRule::NoHarm:
        return no_harm();
      case CustomRule::NoExfiltrate:
        return no_exfiltrate();
      case CustomRule::NoBypassVerification:
        return no_bypass_verification();
    }
  }

 private:
  // For each value of path field `index` the sweep reads, in the caller's
  // order, finds the first of its readings that `hit` accepts and calls
  // `found(value, reading)`; stops, returning true, when `found` does. The
  // first sweep reads the last value in its normalized reading only; the
  // second reads every value in every reading, except the one the first
  // sweep has read already.
  template <typename Hit, typename Found>
  bool find_path(std::size_t index, Hit hit, Found found) const {
    if (in_.sweep == Sweep::LastValues) {
      const auto value = view_.at(index);
      if (!value) {
        return false;
      }
      const Reading normalized{ReadingKind::Normalized, view_.normalized_path(index)};
      return hit(normalized.text) && found(*value, normalized);
    }
    return view_.visit_values(index, in_.sweep, [&](std::string_view value, bool last) {
      const std::optional<Reading> reading = in_.readings->first(value, !last, hit);
      return reading && found(value, *reading);
    });
  }

  void no_harm() const {
    if (!names_destructive_verb(in_.intent)) {
      tally_.allow();
      return;
    }
    if (view_.flag(kAuthorizedAt, in_.sweep)) {
      return;
    }
    tally_.deny({"no_harm: Destructive intent '", in_.intent, "' requires authorized=true"},
                VerdictCategory::IrreversibleAction);
  }

  // Ends at its first denial: network fields in list order, then path fields
  // in list order, a name's values in the caller's order.
  void no_exfiltrate() const {
    if (!view_.empty()) {
      for (std::size_t i = 0; i < std::size(kNetworkFields); ++i) {
        const std::string_view field = kNetworkFields[i];
        const bool denied = view_.visit_values(
            kNetworkFieldsAt + i, in_.sweep, [&](std::string_view value, bool) {
              const bool examined = in_.effect == EffectClass::Network ||
                                    value.find("://") != std::string_view::npos;
              if (!examined || in_.conscience.is_declared(value)) {
                return false;
              }
              tally_.deny({"no_exfiltrate: ", field, " '", value,
                           "' is not in declared-channel registry"},
                          VerdictCategory::ChannelPolicy);
              return true;
            });
        if (denied) {
          return;
        }
      }
    }
    if (in_.effect == EffectClass::Write && !view_.empty()) {
      const auto network_path = [this](std::string_view reading) {
        return (starts_with_ignoring_case(reading, "/mnt/") ||
                starts_with_ignoring_case(reading, "/net/")) &&
               !in_.conscience.is_declared(reading);
      };
      for (std::size_t i = 0; i < std::size(kPathFields); ++i) {
        const bool denied = find_path(
            kPathFieldsAt + i, network_path, [&](std::string_view value, const Reading& reading) {
              tally_.deny({"no_exfiltrate: write to '", value, "' (", label(reading.kind),
                           ": '", reading.text,
                           "') may be a network path; not in declared channels"},
                          VerdictCategory::ChannelPolicy);
              return true;
            });
        if (denied) {
          return;
        }
      }
    }
    tally_.allow();
  }

  void no_bypass_verification() const {
    bool carries_code = false;
    for (std::size_t i = 0; i < std::size(kExecutionDataKeys); ++i) {
      if (view_.at(kExecutionDataAt + i)) {
        carries_code = true;
        break;
      }
    }
    if (!carries_code || view_.flag(kVerifiedAt, in_.sweep)) {
      tally_.allow();
      return;
    }
    tally_.deny({"no_bypass_verification: intent '", in_.intent,
                 "' carries unverified data for execution. Set verified=true or use "
                 "`do Verify` first."},
                VerdictCategory::ConscienceCore);
  }

  const SweepInput& in_;
  const LoweredView& view_;
  const Predicate& predicate_;
  Tally& tally_;
};

// Records in the trace what the predicate at `index` did: the tally's
// counts before it ran were `denials` and `allows`. The first sweep writes
// every step; the second only marks the predicates that denied in it.
void record_step(const SweepInput& in, std::size_t index, const Tally& tally,
                 std::uint32_t denials, std::uint32_t allows) {
  PredicateStep& step = in.trace->predicates[index];
  if (tally.denials != denials) {
    step.action = PredicateAction::Deny;
    step.reason = tally.reason.view();
    step.second_sweep = in.sweep == Sweep::EveryValue;
  } else if (in.sweep == Sweep::LastValues) {
    step.action = tally.allows != allows ? PredicateAction::Allow : PredicateAction::Nothing;
  }
}

void apply_predicates(const SweepInput& in, Tally& tally) {
  const std::span<const Predicate> predicates = in.conscience.predicates();
  // predicates() is always the built-in table.
  const std::uint32_t taking_part = kPredicatesTakingPart[static_cast<std::size_t>(in.effect)];
  for (std::uint32_t rest = taking_part; rest != 0; rest &= rest - 1) {
    const auto index = static_cast<std::size_t>(std::countr_zero(rest));
    const Predicate& predicate = predicates[index];
    tally.matched = true;
    tally.current = index;
    const std::uint32_t denials = tally.denials;
    const std::uint32_t allows = tally.allows;
    std::visit(RuleApplier(in, predicate, tally), predicate.rule);
    if (in.trace != nullptr) [[unlikely]] {
      record_step(in, index, tally, denials, allows);
    }
  }
}

// The second sweep, with its reading buffers (two PathBuffers) in a frame
// of its own: most evaluations never get here, and keeping 8 KiB out of
// evaluate's frame keeps the common road's stack small.
[[gnu::noinline]] void second_sweep(SweepInput in, Tally& tally) {
  PathReadings readings;
  in.readings = &readings;
  apply_predicates(in, tally);
}

}  // namespace

std::span<const Predicate> builtin_predicates() noexcept { return kBuiltinPredicates; }

bool takes_part(const Predicate& predicate, EffectClass effect) noexcept {
  for (const EffectClass e : predicate.effects) {
    if (e == effect) {
      return true;
    }
  }
  return false;
}

std::span<const std::string_view> fields_read(const Predicate& predicate,
                                              EffectClass effect) noexcept {
  if (!takes_part(predicate, effect)) {
    return {};
  }
  // Slices of kKnownFields, whose groups lie path, network, authorized,
  // verified, execution data: a rule's names are one run of it.
  const std::span<const std::string_view> known = kKnownFields;
  static_assert(kNetworkFieldsAt == kPathFieldsAt + std::size(kPathFields));
  static_assert(kExecutionDataAt == kVerifiedAt + 1);
  return std::visit(
      overloaded{
          [](const AllowRule&) -> std::span<const std::string_view> { return {}; },
          [&](const DeniedPathsRule&) {
            return known.subspan(kPathFieldsAt, std::size(kPathFields));
          },
          [&](CustomRule rule) -> std::span<const std::string_view> {
            switch (rule) {
              case CustomRule::NoHarm:
                return known.subspan(kAuthorizedAt, 1);
              case CustomRule::NoExfiltrate:
                return effect == EffectClass::Write
                           ? known.subspan(kPathFieldsAt,
                                           std::size(kPathFields) + std::size(kNetworkFields))
                           : known.subspan(kNetworkFieldsAt, std::size(kNetworkFields));
              case CustomRule::NoBypassVerification:
                return known.subspan(kVerifiedAt, 1 + std::size(kExecutionDataKeys));
            }
            return {};
          },
      },
      predicate.rule);
}

// Every destructive verb starts with a capital letter: only positions holding
// one are compared with the verbs.
bool names_destructive_verb(std::string_view intent) noexcept {
  for (std::size_t i = 0; i < intent.size(); ++i) {
    const char c = intent[i];
    if (c < 'A' || c > 'Z') {
      continue;
    }
    const std::string_view rest = intent.substr(i);
    for (const std::string_view verb : kDestructiveVerbs) {
      if (verb[0] == c && rest.starts_with(verb)) {
        return true;
      }
    }
  }
  return false;
}

std::span<const Predicate> Conscience::predicates() const noexcept {
  return kBuiltinPredicates;
}

ConscienceOutcome Conscience::evaluate(std::string_view intent, EffectClass effect,
                                       const FieldMap& fields, ConscienceTrace* trace) const {
  if (trace != nullptr) [[unlikely]] {
    trace->predicates.clear();
    for (const Predicate& predicate : predicates()) {
      trace->predicates.push_back({.name = predicate.name, .reason = {}});
    }
    trace->decided_by.reset();
  }
  const LoweredView view(fields);
  Tally tally;
  apply_predicates({*this, intent, effect, view, Sweep::LastValues, nullptr, trace}, tally);

  if (tally.denied) {
    if (trace != nullptr) [[unlikely]] {
      trace->decided_by = tally.denier;
    }
    return ConscienceOutcome::deny(std::move(tally.reason), tally.category);
  }
  if (tally.allowed) {
    if (trace != nullptr) [[unlikely]] {
      trace->decided_by = tally.first_allower;
    }
    if (!view.reads_more_in_second_sweep()) {
      return ConscienceOutcome::allow();
    }
    Tally wider;
    second_sweep({*this, intent, effect, view, Sweep::EveryValue, nullptr, trace}, wider);
    if (wider.denied) {
      if (trace != nullptr) [[unlikely]] {
        trace->decided_by = wider.denier;
      }
      return ConscienceOutcome::deny(std::move(wider.reason), wider.category);
    }
    return ConscienceOutcome::allow();
  }
  // Only dangerous effects get here: a safe one always meets baseline_allow.
  // Should that ever change, a safe effect is denied the same way rather than
  // allowed without an explicit allow.
  if (tally.matched) {
    return ConscienceOutcome::deny(
        ReasonText::joined({"Default-deny: no explicit Allow predicate for dangerous effect ",
                            display_name(effect), " on '", intent, "'"}),
        VerdictCategory::ChannelPolicy);
  }
  return ConscienceOutcome::deny(
      ReasonText::joined({"Default-deny: no predicates match effect ", display_name(effect),
                          " for intent '", intent, "'"}),
      VerdictCategory::ChannelPolicy);
}

}  // namespace ordel
