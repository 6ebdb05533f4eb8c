// SessionLimits: a policy's bounds applied to the requests it allows.
//
// This is the call a guard makes after the engine allowed a request (the
// engine itself never counts: verification stays pure). For the intent's
// limits it builds one charge per limit, keyed by intent, limit and scope
// identifier, and hands them to a LimitStore in one check-and-add. The
// outcome says whether the request is within its limits and, if not, why, in
// a text meant for the agent.
//
// Fail closed: a missing identifier for the intent's scope, a max_sum field
// that is missing, not a number or negative, and any failure of the store all
// deny, with a reason naming the bound. A denied request consumes nothing.
//
// How a host uses it (the Python guard does exactly this):
//
//   auto limits = SessionLimits::from_source(policy_text);   // load error: refuse to start
//   auto location = parse_store_location("sqlite:/var/lib/agent/limits.db");
//   std::unique_ptr<LimitStore> store = open_limit_store(*location);
//   ...
//   if (verdict->allowed && limits->bounds(intent)) {
//     LimitDecision d = limits->charge(*store, intent, fields,
//                                      {.session = id}, system_now_ms());
//     if (!d.allowed) { deny with d.reason, category ResourcePolicy; record d.uses }
//   }
//
// Immutable after construction; any number of threads may charge through one
// SessionLimits (the store serializes what must be serialized).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "limits/bounds.h"
#include "limits/limit_store.h"
#include "parser/ast.h"

namespace ordel {

// The request's fields, as the engine takes them (a later key wins).
using LimitField = std::pair<std::string_view, std::string_view>;

// Who a request is counted for; an empty view is "not given".
struct LimitIdentity {
  std::string_view session = {};
  std::string_view agent = {};
  std::string_view principal = {};
};

// One limit of the request's intent as the check saw it. The views refer to
// the SessionLimits (entry, window) and to the caller's identity (scope_id).
struct LimitUse {
  std::string_view entry;  // "max_calls(100)"
  LimitScope scope = LimitScope::Session;
  std::string_view scope_id;  // "" for global
  std::string_view window;    // "10m", or "" for the scope's lifetime
  std::string key;            // the store's key
  double maximum = 0;
  double amount = 0;  // what this request adds
  double used = 0;    // after this request when allowed; before it when denied
  std::optional<LimitClockMs> resets_at_ms;
};

struct LimitDecision {
  bool allowed = true;
  std::string reason;          // empty when allowed
  std::string_view bound;      // the entry that denied ("max_calls(100)"), or ""
  bool store_failed = false;   // denied because the store failed
  std::vector<LimitUse> uses;  // empty when the intent has no bound
};

class SessionLimits {
 public:
  // Reads the bounds of a policy that compiled; the error names the intent
  // and the entry.
  [[nodiscard]] static Result<SessionLimits> from_module(const Module& module);
  [[nodiscard]] static Result<SessionLimits> from_source(std::string_view source);

  // The intent's bounds, or null when it has none.
  [[nodiscard]] const IntentLimits* bounds(std::string_view intent) const;
  [[nodiscard]] const std::vector<IntentLimits>& all() const { return intents_; }

  // Counts one request the policy allowed against its intent's limits (see
  // the header comment). An intent without bounds is allowed and counts
  // nothing.
  [[nodiscard]] LimitDecision charge(LimitStore& store, std::string_view intent,
                                     std::span<const LimitField> fields,
                                     const LimitIdentity& identity, LimitClockMs now) const;

 private:
  explicit SessionLimits(std::vector<IntentLimits> intents) : intents_(std::move(intents)) {}

  std::vector<IntentLimits> intents_;
};

// "2026-12-13T02:10:00Z" for a clock reading.
[[nodiscard]] std::string utc_text(LimitClockMs ms);

}  // namespace ordel
