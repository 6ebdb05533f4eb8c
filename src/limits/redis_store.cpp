// The Redis store: one hash per key ({used, started}), checked and added by
// one Lua script that the server runs atomically, so every process that
// shares the server counts against the same use, and windows follow the
// server's clock.

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "limits/limit_store.h"

namespace ordel {

namespace {

// KEYS: the keys. ARGV[1]: the caller's clock in ms, or -1 for the server's
// TIME; then per key its amount, limit and window in ms (0: none).
// Returns {fits (0/1), then per key: used (text), started (ms)}. A windowed
// key expires when its window ends (server clock only: a caller's clock may
// be anywhere in time).
constexpr std::string_view kScript = R"lua(
local now = tonumber(ARGV[1])
local expire = now < 0
if expire then
  local t = redis.call('TIME')
  now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local used, started, fits = {}, {}, true
for i = 1, #KEYS do
  local amount, limit, window = tonumber(ARGV[3 * i - 1]), tonumber(ARGV[3 * i]), tonumber(ARGV[3 * i + 1])
  local state = redis.call('HMGET', KEYS[i], 'used', 'started')
  local u, s = tonumber(state[1]) or 0, tonumber(state[2]) or now
  if window > 0 and now >= s + window then u, s = 0, now end
  used[i], started[i] = u, s
  if u + amount > limit then fits = false end
end
local out = {fits and 1 or 0}
for i = 1, #KEYS do
  local window = tonumber(ARGV[3 * i + 1])
  if fits then
    used[i] = used[i] + tonumber(ARGV[3 * i - 1])
    redis.call('HSET', KEYS[i], 'used', string.format('%.17g', used[i]),
               'started', string.format('%.0f', started[i]))
    if expire and window > 0 then
      redis.call('PEXPIREAT', KEYS[i], started[i] + window)
    end
  end
  out[#out + 1] = string.format('%.17g', used[i])
  out[#out + 1] = started[i]
end
return out
)lua";

// Deleter for the Reply handle, so each hiredis reply is released with freeReplyObject when its
// Reply leaves scope, including on every early return in run.
struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Splits a millisecond duration into the seconds and microseconds of a timeval, e.g. 2500 ms
// becomes 2 s and 500000 µs; the same value serves as the connect timeout and as the per-command
// timeout.
timeval to_timeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000),
                 static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// Writes a charge's amount or limit as the shortest text that reads back as the same double
// (to_chars with no precision), which the script parses with tonumber; if formatting fails the
// argument is sent as "0".
std::string number_arg(double value) {
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : "0";
}

class RedisStore final : public LimitStore {
 public:
  RedisStore(std::string host, int port, int db, RedisOptions options)
      : host_(std::move(host)), port_(port), db_(db), options_(options) {}

  // Frees the connection, if one is open.
  ~RedisStore() override { close(); }

  // The mutex serializes use of the one connection and its loaded script; on any failure the
  // connection is closed, so the next call reconnects, reselects the database and reloads the
  // script.
  Result<std::vector<Usage>> check_and_add(std::span<const Charge> charges,
                                           LimitClockMs now) override {
    const std::lock_guard lock(mutex_);
    auto usage = run(charges, now);
    if (!usage) {
      close();
    }
    return usage;
  }

  std::string description() const override {
    return "redis://" + host_ + ":" + std::to_string(port_) + "/" + std::to_string(db_);
  }

 private:
  // Builds EVALSHA sha N key1..keyN clock then one amount, limit, window triple per charge,
  // matching the script's ARGV[3*i-1..3*i+1]; e.g. two charges give EVALSHA sha 2 k1 k2 now a1 l1
  // w1 a2 l2 w2, which is the 4 + 4n the reserve counts.
  Result<std::vector<Usage>> run(std::span<const Charge> charges, LimitClockMs now) {
    ORDEL_TRY(connect());
    std::vector<std::string> args;
    args.reserve(4 + 4 * charges.size());
    args.emplace_back("EVALSHA");
    args.push_back(sha_);
    args.push_back(std::to_string(charges.size()));
    for (const Charge& charge : charges) {
      args.emplace_back(charge.key);
    }
    // With caller_clock the caller's now is sent; otherwise -1 makes the script read the server's
    // TIME, and only then does it set PEXPIREAT on windowed keys.
    args.push_back(options_.caller_clock ? std::to_string(now) : "-1");
    for (const Charge& charge : charges) {
      args.push_back(number_arg(charge.amount));
      args.push_back(number_arg(charge.limit));
      // A charge without a window sends 0, which the script reads as no window, so that key's use
      // never resets.
      args.push_back(std::to_string(charge.window_ms.value_or(0)));
    }
    Reply reply = command(args);
    if (reply && reply->type == REDIS_REPLY_ERROR &&
        std::string_view(reply->str, reply->len).starts_with("NOSCRIPT")) {
      // The server forgot the script (a restart, SCRIPT FLUSH): send it whole.
      args[0] = "EVAL";
      // The SHA slot is replaced by the script text and every other argument stays in place.
      args[1] = kScript;
      reply = command(args);
    }
    // A null reply means hiredis could not send or read; failure then reports the context's own
    // error text.
    if (!reply) {
      return failure("no reply");
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      return failure(std::string(reply->str, reply->len));
    }
    // One fits flag plus a used/started pair per charge is expected, e.g. 5 elements for 2
    // charges; any other shape fails before any element is indexed.
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 1 + 2 * charges.size()) {
      return failure("an unexpected reply");
    }
    std::vector<Usage> usage(charges.size());
    // The script returns fits as integer 1 or 0; anything else reads as not fitting.
    const bool fits = reply->element[0]->type == REDIS_REPLY_INTEGER &&
                      reply->element[0]->integer == 1;
    for (std::size_t i = 0; i < charges.size(); ++i) {
      const redisReply* used = reply->element[1 + 2 * i];
      const redisReply* started = reply->element[2 + 2 * i];
      // The script sends used as %.17g text so a fractional sum survives the reply, and started as
      // a number, which arrives as an integer.
      if (used->type != REDIS_REPLY_STRING || started->type != REDIS_REPLY_INTEGER) {
        return failure("an unexpected reply");
      }
      usage[i].allowed = fits;
      // used is the total after this request when it fit and before it when it did not, since the
      // script adds only when every charge fits.
      usage[i].used = std::strtod(std::string(used->str, used->len).c_str(), nullptr);
      if (charges[i].window_ms) {
        usage[i].resets_at_ms = started->integer + *charges[i].window_ms;
      }
    }
    return usage;
  }

  // Reuses the open connection of this process; otherwise connects, sets the command timeout,
  // selects the database and loads the script, whose SHA run sends with EVALSHA. A failure here
  // leaves the context open; check_and_add closes it.
  Result<void> connect() {
    if (context_ != nullptr && owner_ != getpid()) {
      // A connection opened before a fork is shared with the parent; the
      // child opens its own.
      close();
    }
    if (context_ != nullptr) {
      return {};
    }
    context_ = redisConnectWithTimeout(host_.c_str(), port_, to_timeval(options_.timeout));
    if (context_ == nullptr || context_->err != 0) {
      return failure("cannot connect");
    }
    owner_ = getpid();
    redisSetTimeout(context_, to_timeval(options_.timeout));
    Reply selected = command({"SELECT", std::to_string(db_)});
    if (!selected || selected->type == REDIS_REPLY_ERROR) {
      return failure(selected ? std::string(selected->str, selected->len) : "SELECT failed");
    }
    // SCRIPT LOAD answers with the script's SHA1 as a string.
    Reply loaded = command({"SCRIPT", "LOAD", std::string(kScript)});
    if (!loaded || loaded->type != REDIS_REPLY_STRING) {
      return failure(loaded && loaded->type == REDIS_REPLY_ERROR
                         ? std::string(loaded->str, loaded->len)
                         : "SCRIPT LOAD failed");
    }
    sha_.assign(loaded->str, loaded->len);
    return {};
  }

  // Passes explicit lengths so a key with spaces or NUL bytes stays one argument; argv points into
  // args, which outlives the call.
  Reply command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    return Reply(static_cast<redisReply*>(redisCommandArgv(
        context_, static_cast<int>(argv.size()), argv.data(), lengths.data())));
  }

  // The connection's own error, when set, replaces what; a null context is reported as out of
  // memory. Every message carries the store's description and the HaltUnknown kind.
  std::unexpected<PolicyError> failure(const std::string& what) const {
    std::string why = what;
    if (context_ == nullptr) {
      why = "out of memory";
    } else if (context_->err != 0) {
      why = context_->errstr;
    }
    return fail(ErrorKind::HaltUnknown, "the limit store " + description() +
                                            " is unreachable or failing: " + why);
  }

  // Safe to call repeatedly: a null context is skipped.
  void close() {
    if (context_ != nullptr) {
      redisFree(context_);
      context_ = nullptr;
    }
  }

  std::mutex mutex_;
  std::string host_;
  int port_;
  int db_;
  RedisOptions options_;
  redisContext* context_ = nullptr;
  std::string sha_;
  // The process id that opened context_, compared by connect to detect a fork.
  pid_t owner_ = 0;
};

}  // namespace

// No connection is made here; the first check_and_add connects.
std::unique_ptr<LimitStore> make_redis_store(std::string host, int port, int db,
                                             RedisOptions options) {
  return std::make_unique<RedisStore>(std::move(host), port, db, options);
}

}  // namespace ordel
