/*
 * Applies a policy's bounds to one request it allowed: charge finds the intent's limits, builds
 * one LimitUse per limit with its store key and the amount it adds (1 per call, or a request
 * field's value for a sum), and denies before touching the store when a field or the scope's
 * identifier is missing or unreadable. The uses then go to the store as one check_and_add, and the
 * returned totals and reset times are copied back. When the store reports that the batch does not
 * fit, the reason names the first limit that overflows, with its numbers and when its window
 * resets.
 */
#include "limits/session_limits.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "parser/parser.h"

namespace ordel {

namespace {

// Shortest round-trip text of a double, e.g. 2.5 gives "2.5" and 100 gives "100"; "?" if to_chars
// fails.
std::string amount_text(double value) {
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : "?";
}

// Global answers with a fixed word, so it is never empty and never denied for want of an
// identifier; the other scopes return the caller's view, which may be empty.
std::string_view identity_for(LimitScope scope, const LimitIdentity& identity) {
  switch (scope) {
    case LimitScope::Session: return identity.session;
    case LimitScope::Agent: return identity.agent;
    case LimitScope::Principal: return identity.principal;
    case LimitScope::Global: return "global";
  }
  // Reached only for a value outside the enum; the empty view makes charge deny.
  return {};
}

// A field's value as an amount to add: a plain non-negative decimal number.
std::optional<double> field_amount(std::string_view text) {
  // Signs are refused up front because from_chars would accept "-1"; chars_format::fixed leaves
  // "1e3" stopping at "e", so the end check refuses it too, while "12.50" gives 12.5.
  if (text.empty() || text.front() == '-' || text.front() == '+') {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                            std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string_view> field_value(std::span<const LimitField> fields,
                                            std::string_view key) {
  // Searches from the back so a repeated key's last value wins.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->first == key) {
      return it->second;
    }
  }
  return std::nullopt;
}

// The entry, "per", the scope's name and, for a windowed bound, the window as written.
std::string described(const IntentLimits& intent, const Limit& limit) {
  std::string out = limit.entry + " per " + std::string(scope_name(intent.scope));
  if (intent.window_ms) {
    out += " in a window of " + intent.window_text;
  }
  return out;
}

// Keeps the uses built so far so the caller can record them with the denial.
LimitDecision denied(LimitDecision decision, std::string_view bound, std::string reason) {
  decision.allowed = false;
  decision.bound = bound;
  decision.reason = std::move(reason);
  return decision;
}

}  // namespace

// Whole seconds only: the milliseconds are dropped. If strftime does not fit the buffer it returns
// 0 and the text is empty.
std::string utc_text(LimitClockMs ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[32];
  const std::size_t size = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(buffer, size);
}

Result<SessionLimits> SessionLimits::from_module(const Module& module) {
  ORDEL_ASSIGN_OR_RETURN(std::vector<IntentLimits> intents, read_bounds(module));
  return SessionLimits(std::move(intents));
}

Result<SessionLimits> SessionLimits::from_source(std::string_view source) {
  ORDEL_ASSIGN_OR_RETURN(Module module, parse_source(source));
  return from_module(module);
}

// Linear search; the first IntentLimits with that intent wins.
const IntentLimits* SessionLimits::bounds(std::string_view intent) const {
  for (const IntentLimits& limits : intents_) {
    if (limits.intent == intent) {
      return &limits;
    }
  }
  return nullptr;
}

LimitDecision SessionLimits::charge(LimitStore& store, std::string_view intent,
                                    std::span<const LimitField> fields,
                                    const LimitIdentity& identity, LimitClockMs now) const {
  // The default decision is allowed with no uses, which is the answer for an intent without
  // bounds.
  LimitDecision decision;
  const IntentLimits* bounds = this->bounds(intent);
  if (bounds == nullptr) {
    return decision;
  }
  const std::string_view scope = scope_name(bounds->scope);
  const std::string_view id = identity_for(bounds->scope, identity);
  decision.uses.reserve(bounds->limits.size());
  for (const Limit& limit : bounds->limits) {
    LimitUse& use = decision.uses.emplace_back();
    use.entry = limit.entry;
    use.scope = bounds->scope;
    // Global keeps an empty scope_id, and its key ends at the scope's name.
    use.scope_id = bounds->scope == LimitScope::Global ? std::string_view() : id;
    use.window = bounds->window_text;
    use.maximum = limit.maximum;
    use.amount = 1;
    // ordel:limit:INTENT:calls|sum:FIELD:SCOPE[:ID]
    use.key.reserve(32 + intent.size() + limit.field.size() + use.scope_id.size());
    // E.g. intent send with a sum over field bytes and identifier s1 gives
    // ordel:limit:send:sum:bytes:SCOPE:s1, and a call limit gives ordel:limit:send:calls:SCOPE:s1,
    // where SCOPE is the scope's name.
    use.key.append("ordel:limit:").append(intent).append(":");
    use.key.append(limit.field.empty() ? "calls" : "sum:").append(limit.field);
    use.key.append(":").append(scope);
    if (bounds->scope != LimitScope::Global) {
      use.key.append(":").append(use.scope_id);
    }
    if (!limit.field.empty()) {
      const auto value = field_value(fields, limit.field);
      if (!value) {
        // Field checks run limit by limit, so this denial carries the uses up to this one and
        // nothing has been charged.
        return denied(std::move(decision), limit.entry,
                      described(*bounds, limit) + " adds up the field " + limit.field +
                          ", and the request has no such field");
      }
      const auto amount = field_amount(*value);
      if (!amount) {
        return denied(std::move(decision), limit.entry,
                      described(*bounds, limit) + " adds up the field " + limit.field +
                          ", whose value \"" + std::string(*value) +
                          "\" is not a non-negative number");
      }
      use.amount = *amount;
    }
  }
  // Checked after the loop, so a field problem is reported first; either way the store is never
  // called.
  if (id.empty()) {
    return denied(std::move(decision), bounds->limits.front().entry,
                  "the limits of " + std::string(intent) + " are counted per " +
                      std::string(scope) + ", and the request names no " + std::string(scope) +
                      ", so it cannot be counted");
  }
  std::vector<Charge> charges;
  charges.reserve(decision.uses.size());
  for (const LimitUse& use : decision.uses) {
    // Every limit of an intent shares its one window, so they reset together.
    charges.push_back(Charge{use.key, use.amount, use.maximum, bounds->window_ms});
  }
  auto usage = store.check_and_add(charges, now);
  if (!usage) {
    // Lets the host tell a store outage from a reached limit; the uses keep used at 0.
    decision.store_failed = true;
    return denied(std::move(decision), bounds->limits.front().entry,
                  "the use of the limits of " + std::string(intent) +
                      " could not be counted: " + usage.error().message);
  }
  for (std::size_t i = 0; i < usage->size(); ++i) {
    decision.uses[i].used = (*usage)[i].used;
    decision.uses[i].resets_at_ms = (*usage)[i].resets_at_ms;
  }
  // The shown stores set allowed from one fits flag for all entries, so the first one decides; an
  // empty reply counts as allowed.
  if (usage->empty() || usage->front().allowed) {
    return decision;
  }
  for (std::size_t i = 0; i < usage->size(); ++i) {
    const LimitUse& use = decision.uses[i];
    // Names the first limit that alone overflows: used 99 of 100 plus 1 fits since 100 ≤ 100 and
    // is skipped, while used 100 plus 1 is named.
    if (use.used + use.amount <= use.maximum) {
      continue;
    }
    const Limit& limit = bounds->limits[i];
    std::string reason = described(*bounds, limit) + " is reached: " + amount_text(use.used) +
                         " of " + amount_text(use.maximum) +
                         (limit.field.empty() ? " calls used"
                                              : " used, and this request adds " +
                                                    amount_text(use.amount));
    // A windowed limit names the UTC time its window resets; a windowless one says it lasts for
    // the scope's lifetime.
    reason += use.resets_at_ms ? "; the window resets at " + utc_text(*use.resets_at_ms)
                               : "; it holds for the " + std::string(scope) +
                                     "'s lifetime and does not reset";
    return denied(std::move(decision), limit.entry, std::move(reason));
  }
  // Used when the store reported no fit but no single limit's returned numbers overflow.
  return denied(std::move(decision), bounds->limits.front().entry,
                "the limits of " + std::string(intent) + " are reached");
}

}  // namespace ordel
