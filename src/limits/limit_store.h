// LimitStore: where the use of session limits is counted, and the stores
// `ordel.toml` can name (`[limits] store = ...`).
//
// A store keeps, per key, the use so far and the start of its window. Its one
// operation checks charges against their limits and adds them in one atomic
// step (check-and-add): either every charge fits and all are added, or none
// is, so concurrent callers can never overshoot a limit and a refused request
// consumes nothing.
//
// Windows are fixed and start with the first use counted in them: a key whose
// window has passed starts again from zero at the next charge. A charge
// without a window holds for the key's whole lifetime.
//
// Three stores:
//   "memory"               this process only; thread-safe
//   "sqlite:PATH"          processes on one machine; one IMMEDIATE
//                          transaction per check, waits out a busy database
//   "redis://HOST:PORT/DB" processes anywhere; one server-side script per
//                          check, timed by the server's clock
// Every failure of a store (unreachable, removed, corrupt, timed out) is an
// error value, never an exception: the caller denies.
//
// Every store may be used from any number of threads. A store that holds a
// connection opens it on first use and again after a failure, and never uses
// one opened before a fork.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ordel {

// Milliseconds since the Unix epoch.
using LimitClockMs = std::int64_t;

[[nodiscard]] inline LimitClockMs system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One amount to add to one key, if `used + amount <= limit`. The key's text
// belongs to the caller.
struct Charge {
  std::string_view key;
  double amount = 1;
  double limit = 0;
  std::optional<std::int64_t> window_ms;
};

// A key's use as one check saw it.
struct Usage {
  bool allowed = false;
  double used = 0;  // after the charge when allowed; before it (unchanged) when not
  std::optional<LimitClockMs> resets_at_ms;  // windowed keys only
};

class LimitStore {
 public:
  virtual ~LimitStore() = default;

  // Checks every charge and, only when every one fits, adds them all, in one
  // atomic step. One Usage per charge, in order; `allowed` is the same in
  // all of them. `now` is the clock windows are read by (the Redis store
  // reads the server's clock instead unless it was opened with a test clock).
  [[nodiscard]] virtual Result<std::vector<Usage>> check_and_add(std::span<const Charge> charges,
                                                                 LimitClockMs now) = 0;

  // The same for one key.
  [[nodiscard]] Result<Usage> check_and_add(std::string_view key, double amount, double limit,
                                            std::optional<std::int64_t> window_ms,
                                            LimitClockMs now);

  // The store as `ordel.toml` names it ("memory", "sqlite:/x/l.db", ...).
  [[nodiscard]] virtual std::string description() const = 0;

  // True for a store that never waits on I/O or other processes (memory):
  // a binding need not release its interpreter's lock around a check.
  [[nodiscard]] virtual bool in_process() const { return false; }
};

struct StoreLocation {
  enum class Kind : std::uint8_t { Memory, Sqlite, Redis };
  Kind kind = Kind::Memory;
  std::string path;  // Sqlite
  std::string host;  // Redis
  int port = 6379;
  int db = 0;
};

// Reads a store's name: "memory", "sqlite:PATH" (PATH not empty),
// "redis://HOST[:PORT][/DB]". The error names what is wrong.
[[nodiscard]] Result<StoreLocation> parse_store_location(std::string_view text);

// The store a location names. Opening connects nothing: the first check does.
[[nodiscard]] std::unique_ptr<LimitStore> open_limit_store(const StoreLocation& location);

struct RedisOptions {
  std::chrono::milliseconds timeout{1000};  // connecting, and each reply
  // Use the caller's `now` instead of the server's TIME (tests only).
  bool caller_clock = false;
};

[[nodiscard]] std::unique_ptr<LimitStore> make_memory_store();
[[nodiscard]] std::unique_ptr<LimitStore> make_sqlite_store(std::string path);
[[nodiscard]] std::unique_ptr<LimitStore> make_redis_store(std::string host, int port, int db,
                                                           RedisOptions options = {});

// The one window rule every store applies to a key's state: whether its
// window has passed at `now`, in which case the use starts again from zero.
[[nodiscard]] constexpr bool window_passed(std::optional<std::int64_t> window_ms,
                                           LimitClockMs started, LimitClockMs now) {
  return window_ms.has_value() && now >= started + *window_ms;
}

}  // namespace ordel
