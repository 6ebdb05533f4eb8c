// Session limits: the bound entries as read from a policy, the three stores
// on one table of cases with an injected clock, check-and-add under
// contention from several processes, and a store that goes away.
//
// The Redis cases start a private redis-server (no persistence, a free local
// port) and are skipped, saying so, when redis-server is not installed.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "limits/bounds.h"
#include "limits/limit_store.h"
#include "limits/session_limits.h"
#include "parser/parser.h"
#include "support/result_assert.h"

// posix_spawn below passes this environment on to the spawned server.
extern char** environ;

namespace ordel {
namespace {

namespace fs = std::filesystem;

// ---- A private redis-server -------------------------------------------------

int free_port() {
  // sin_port stays zero from the value initialisation, so bind lets the kernel pick a free port;
  // getsockname then reads back which port it chose.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// The connect succeeds only once something is listening on the port.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Looks only in these two fixed paths. Returning nullopt leaves the server unstarted, which makes
// the Redis tests skip.
std::optional<std::string> redis_server_path() {
  for (const char* candidate : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"}) {
    if (access(candidate, X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Owns a child redis-server process for the lifetime of one test and kills it on destruction.
class RedisServer {
 public:
  // Started and accepting, or pid() == 0.
  RedisServer() {
    const auto path = redis_server_path();
    if (!path) {
      return;
    }
    port_ = free_port();
    const std::string port = std::to_string(port_);
    // The empty --save and appendonly no keep the server from writing anything to disk. Running it
    // without daemonizing keeps pid_ the server itself, so kill and waitpid reach it.
    std::vector<std::string> args = {*path,  "--port", port,        "--bind", "127.0.0.1",
                                     "--save", "",     "--appendonly", "no",   "--daemonize",
                                     "no",     "--loglevel", "warning"};
    // argv points into the strings held by args, so args must stay alive until posix_spawn
    // returns.
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // A failed spawn is treated like a missing binary: pid_ 0 makes the test skip.
    if (posix_spawn(&pid_, path->c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return;
    }
    // Polls up to 500 times at 10 ms, about five seconds in all, until the port accepts.
    for (int i = 0; i < 500 && !accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~RedisServer() { stop(); }

  // Kills the server and reaps it. pid_ is then zeroed, so the destructor does nothing after an
  // explicit stop such as the one in the StoreFailure test.
  void stop() {
    if (pid_ != 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// GTEST_SKIP returns from the test body, so the rest of the test is not run.
#define SKIP_WITHOUT_REDIS(server)                                                        \
  if ((server).pid() == 0) {                                                              \
    GTEST_SKIP() << "redis-server is not installed (Debian: apt-get install redis-server); " \
                    "the Redis store is not tested";                                      \
  }

// The directory name carries the process id, so parallel runs do not collide; leftovers from an
// earlier run are removed first.
fs::path scratch_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() /
                       ("ordel-limits-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// ---- Reading the bound entries ----------------------------------------------

Result<std::vector<IntentLimits>> bounds_of(std::string_view source) {
  ORDEL_ASSIGN_OR_RETURN(Module module, parse_source(source));
  return read_bounds(module);
}

std::string policy(std::string_view bound) {
  return "module m {\n  intent Refund {\n    takes: amount: i64;\n    effect: WRITE;\n    bound: " +
         std::string(bound) + ";\n  }\n  intent Read { effect: READ; }\n}\n";
}

// Each limit is flattened to "entry=maximum/field" so a whole case compares as one string.
TEST(ReadBounds, Entries) {
  struct Case {
    std::string_view bound;
    std::string_view limits;  // entry=maximum/field ...
    std::optional<std::int64_t> window_ms;
    LimitScope scope;
  };
  // A missing per defaults to Session and a missing window to none. Entries may come in any order
  // and a trailing comma is accepted; window(30s) becomes 30'000 ms.
  const Case cases[] = {
      {"max_calls(100)", "max_calls(100)=100", std::nullopt, LimitScope::Session},
      {"max_calls(5), window(30s)", "max_calls(5)=5", 30'000, LimitScope::Session},
      {"max_calls(5), window(10m), per(agent)", "max_calls(5)=5", 600'000, LimitScope::Agent},
      {"per(global), window(24h), max_calls(1)", "max_calls(1)=1", 86'400'000,
       LimitScope::Global},
      {"max_sum(amount, 500), window(7d), per(principal)", "max_sum(amount, 500)=500/amount",
       604'800'000, LimitScope::Principal},
      {"max_sum(amount, 12.5), max_calls(3),", "max_sum(amount, 12.5)=12.5/amount max_calls(3)=3",
       std::nullopt, LimitScope::Session},
      // The parser joins the tokens of a value: spaces do not matter.
      {"max_calls( 1 0 ), window(60 s)", "max_calls(10)=10", 60'000, LimitScope::Session},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    const auto read = bounds_of(policy(c.bound));
    ASSERT_OK(read);
    ASSERT_EQ(read->size(), 1u);
    const IntentLimits& intent = read->front();
    EXPECT_EQ(intent.intent, "Refund");
    std::string limits;
    for (const Limit& limit : intent.limits) {
      char maximum[32];
      // to_chars gives the shortest round-trip form of the double, so 12.5 prints as "12.5" and
      // 100 as "100".
      const auto end = std::to_chars(maximum, maximum + sizeof maximum, limit.maximum).ptr;
      limits += (limits.empty() ? "" : " ") + limit.entry + "=" + std::string(maximum, end) +
                (limit.field.empty() ? "" : "/" + limit.field);
    }
    EXPECT_EQ(limits, c.limits);
    EXPECT_EQ(intent.window_ms, c.window_ms);
    EXPECT_EQ(intent.scope, c.scope);
  }
}

// The entry in each message is the parser's joined token text, which is why max_sum(amount, -5)
// shows as max_sum(amount,-5).
TEST(ReadBounds, ErrorsNameTheIntentAndTheEntry) {
  struct Case {
    std::string_view bound;
    std::string_view message;
  };
  const Case cases[] = {
      {"max_amount(200)",
       "intent Refund: bound entry max_amount(200): unknown bound entry (known: max_calls(N), "
       "max_sum(FIELD, X), window(DURATION), e.g. window(10m), per(session | agent | principal "
       "| global))"},
      {"max_calls(ten)",
       "intent Refund: bound entry max_calls(ten): expected a whole number of calls, as in "
       "max_calls(N)"},
      {"max_calls(1.5)",
       "intent Refund: bound entry max_calls(1.5): expected a whole number of calls, as in "
       "max_calls(N)"},
      {"max_calls(-1)",
       "intent Refund: bound entry max_calls(-1): expected a whole number of calls, as in "
       "max_calls(N)"},
      {"max_calls()",
       "intent Refund: bound entry max_calls(): expected a whole number of calls, as in "
       "max_calls(N)"},
      {"max_calls(1), max_calls(2)", "intent Refund: bound entry max_calls(2): max_calls is given twice"},
      {"max_sum(amount)",
       "intent Refund: bound entry max_sum(amount): expected a field name and a non-negative "
       "number, as in max_sum(amount, 500)"},
      {"max_sum(amount, -5)",
       "intent Refund: bound entry max_sum(amount,-5): expected a field name and a non-negative "
       "number, as in max_sum(amount, 500)"},
      {"max_sum(1, 5)",
       "intent Refund: bound entry max_sum(1,5): expected a field name and a non-negative "
       "number, as in max_sum(amount, 500)"},
      {"max_sum(amount, 5), max_sum(amount, 6)",
       "intent Refund: bound entry max_sum(amount,6): max_sum of amount is given twice"},
      {"max_calls(1), window(10)",
       "intent Refund: bound entry window(10): expected a duration: a whole number followed by "
       "s, m, h or d, as in window(30s), window(10m), window(24h), window(7d)"},
      {"max_calls(1), window(0s)",
       "intent Refund: bound entry window(0s): expected a duration: a whole number followed by "
       "s, m, h or d, as in window(30s), window(10m), window(24h), window(7d)"},
      {"max_calls(1), window(1w)",
       "intent Refund: bound entry window(1w): expected a duration: a whole number followed by "
       "s, m, h or d, as in window(30s), window(10m), window(24h), window(7d)"},
      {"max_calls(1), window(1m), window(2m)",
       "intent Refund: bound entry window(2m): window is given twice"},
      {"max_calls(1), per(user)",
       "intent Refund: bound entry per(user): expected one of session, agent, principal, global"},
      {"max_calls(1), per(\"session\")",
       "intent Refund: bound entry per(\"session\"): expected one of session, agent, principal, "
       "global"},
      {"max_calls(1), per(agent), per(global)",
       "intent Refund: bound entry per(global): per is given twice"},
      {"window(1m), per(agent)",
       "intent Refund: bound entry window(1m): window and per shape a limit, and the clause has "
       "none (add max_calls(N) or max_sum(FIELD, X))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    const auto read = bounds_of(policy(c.bound));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
    ASSERT_TRUE(read.error().span.has_value());
    EXPECT_EQ(read.error().span->line, 5u);
  }
}

// The first A has an invalid entry, yet no error is raised because only the later A is read; B has
// no bound, so one entry results.
TEST(ReadBounds, TheLastDeclarationOfAnIntentCounts) {
  const auto read = bounds_of(
      "module m { intent A { bound: nonsense(1); } intent A { bound: max_calls(2); } "
      "intent B { effect: READ; } }");
  ASSERT_OK(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().limits.front().entry, "max_calls(2)");
}

TEST(ReadBounds, Durations) {
  // The units s, m, h and d convert to milliseconds: 7d is 7 × 86'400'000.
  EXPECT_EQ(parse_duration("30s"), 30'000);
  EXPECT_EQ(parse_duration("10m"), 600'000);
  EXPECT_EQ(parse_duration("24h"), 86'400'000);
  EXPECT_EQ(parse_duration("7d"), 604'800'000);
  // These are rejected: an empty string, no digits, no unit, a sign, a fraction, zero, an unknown
  // unit, a value past the accepted range, and digits that overflow.
  for (std::string_view bad : {"", "s", "10", "-1s", "+1s", "1.5h", "0d", "1y", "3651d",
                               "99999999999999999999s"}) {
    EXPECT_EQ(parse_duration(bad), std::nullopt) << bad;
  }
}

// ---- Store names ------------------------------------------------------------

TEST(StoreLocation, Names) {
  // Without a port or database, a redis location defaults to port 6379 and database 0.
  const auto memory = parse_store_location("memory");
  ASSERT_OK(memory);
  EXPECT_EQ(memory->kind, StoreLocation::Kind::Memory);
  const auto sqlite = parse_store_location("sqlite:/var/lib/x/limits.db");
  ASSERT_OK(sqlite);
  EXPECT_EQ(sqlite->path, "/var/lib/x/limits.db");
  const auto redis = parse_store_location("redis://cache.internal:6380/2");
  ASSERT_OK(redis);
  EXPECT_EQ(redis->host, "cache.internal");
  EXPECT_EQ(redis->port, 6380);
  EXPECT_EQ(redis->db, 2);
  const auto plain = parse_store_location("redis://localhost");
  ASSERT_OK(plain);
  EXPECT_EQ(plain->port, 6379);
  EXPECT_EQ(plain->db, 0);
  EXPECT_EQ(open_limit_store(*redis)->description(), "redis://cache.internal:6380/2");

  // Each rejection message starts with "limit store " followed by the text as given, including
  // credentials in the location.
  for (std::string_view bad : {"", "Memory", "sqlite:", "redis://", "redis://:6379",
                               "redis://h:0", "redis://h:99999", "redis://h:6379/x",
                               "redis://user:pw@h:6379/0", "postgres://h"}) {
    const auto location = parse_store_location(bad);
    ASSERT_FALSE(location.has_value()) << bad;
    EXPECT_TRUE(location.error().message.starts_with("limit store " + std::string(bad) + ": "))
        << location.error().message;
  }
}

// ---- One table of cases for every store -------------------------------------

struct Step {
  // Holds one call to check_and_add together with its expected answer: allowed, the use after the
  // call, and when the window resets (nullopt when there is no window).
  std::string_view key;
  double amount;
  double limit;
  std::optional<std::int64_t> window_ms;
  LimitClockMs now;
  bool allowed;
  double used;
  std::optional<LimitClockMs> resets_at;
};

struct StoreCase {
  std::string_view name;
  std::vector<Step> steps;
};

// Built once and shared, so the memory, SQLite and Redis stores are held to the same expectations.
const std::vector<StoreCase>& store_cases() {
  static const std::vector<StoreCase> cases = {
      {"max_calls for the key's lifetime",
       {{"a", 1, 3, {}, 0, true, 1, {}},
        {"a", 1, 3, {}, 10, true, 2, {}},
        {"a", 1, 3, {}, 20, true, 3, {}},
        {"a", 1, 3, {}, 1'000'000'000, false, 3, {}},
        {"a", 1, 3, {}, 2'000'000'000, false, 3, {}}}},
      {"a window rolls over at its end, not before",
       {{"w", 1, 2, 1000, 5000, true, 1, 6000},
        {"w", 1, 2, 1000, 5500, true, 2, 6000},
        {"w", 1, 2, 1000, 5999, false, 2, 6000},
        {"w", 1, 2, 1000, 6000, true, 1, 7000},
        {"w", 1, 2, 1000, 6999, true, 2, 7000},
        // A window starts at the first use after the last one ended.
        {"w", 1, 2, 1000, 9500, true, 1, 10500}}},
      {"max_sum adds the amounts; a refused amount adds nothing",
       {{"s", 40, 100, {}, 0, true, 40, {}},
        {"s", 50, 100, {}, 0, true, 90, {}},
        {"s", 20, 100, {}, 0, false, 90, {}},
        {"s", 10, 100, {}, 0, true, 100, {}},
        {"s", 0, 100, {}, 0, true, 100, {}},
        {"s", 0.5, 100, {}, 0, false, 100, {}}}},
      {"fractional amounts",
       {{"f", 0.25, 1, 60'000, 0, true, 0.25, 60'000},
        {"f", 0.5, 1, 60'000, 1, true, 0.75, 60'000},
        {"f", 0.25, 1, 60'000, 2, true, 1, 60'000},
        {"f", 0.25, 1, 60'000, 3, false, 1, 60'000}}},
      {"keys count apart",
       {{"k1", 1, 1, {}, 0, true, 1, {}},
        {"k2", 1, 1, {}, 0, true, 1, {}},
        {"k1", 1, 1, {}, 0, false, 1, {}}}},
      {"an amount above the limit is refused on a fresh key",
       {{"big", 101, 100, 1000, 0, false, 0, 1000}, {"big", 100, 100, 1000, 0, true, 100, 1000}}},
  };
  return cases;
}

// make is called once per case, so keys from one case never carry into the next.
void run_cases(const std::function<std::unique_ptr<LimitStore>()>& make) {
  for (const StoreCase& c : store_cases()) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<LimitStore> store = make();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      const auto usage =
          store->check_and_add(step.key, step.amount, step.limit, step.window_ms, step.now);
      ASSERT_OK(usage);
      EXPECT_EQ(usage->allowed, step.allowed);
      EXPECT_EQ(usage->used, step.used);
      EXPECT_EQ(usage->resets_at_ms, step.resets_at);
    }
  }
}

// Several charges are all added or none is.
void run_all_or_nothing(LimitStore& store) {
  const std::vector<Charge> over = {{"calls", 1, 10, {}}, {"sum", 150, 100, {}}};
  const auto refused = store.check_and_add(over, 0);
  ASSERT_OK(refused);
  EXPECT_FALSE((*refused)[0].allowed);
  EXPECT_EQ((*refused)[0].used, 0);
  const std::vector<Charge> within = {{"calls", 1, 10, {}}, {"sum", 60, 100, {}}};
  const auto counted = store.check_and_add(within, 0);
  ASSERT_OK(counted);
  EXPECT_TRUE((*counted)[0].allowed && (*counted)[1].allowed);
  EXPECT_EQ((*counted)[0].used, 1);
  EXPECT_EQ((*counted)[1].used, 60);
}

TEST(MemoryStore, Cases) {
  run_cases([] { return make_memory_store(); });
  run_all_or_nothing(*make_memory_store());
}

TEST(SqliteStore, Cases) {
  const fs::path dir = scratch_dir("cases");
  int n = 0;
  // Each case gets its own database file, 0.db, 1.db and so on.
  run_cases([&] { return make_sqlite_store((dir / (std::to_string(n++) + ".db")).string()); });
  run_all_or_nothing(*make_sqlite_store((dir / "batch.db").string()));
  fs::remove_all(dir);
}

TEST(RedisStore, Cases) {
  RedisServer server;
  SKIP_WITHOUT_REDIS(server);
  int db = 0;
  // A Redis server has 16 logical databases by default, so the cases rotate through them.
  // caller_clock makes the store use each step's now, so the table's times apply.
  run_cases([&] {
    return make_redis_store("127.0.0.1", server.port(), db++ % 16, {.caller_clock = true});
  });
  run_all_or_nothing(*make_redis_store("127.0.0.1", server.port(), 15, {.caller_clock = true}));
}

// Without caller_clock the passed now of 0 is ignored, so the reset lands about 60 s after the
// real clock, within 5 s.
TEST(RedisStore, WindowsFollowTheServersClock) {
  RedisServer server;
  SKIP_WITHOUT_REDIS(server);
  const auto store = make_redis_store("127.0.0.1", server.port(), 0);
  // The caller's clock is ignored: windows are read by the server's TIME.
  const auto usage = store->check_and_add("clock", 1, 5, 60'000, 0);
  ASSERT_OK(usage);
  ASSERT_TRUE(usage->resets_at_ms.has_value());
  EXPECT_NEAR(static_cast<double>(*usage->resets_at_ms - system_now_ms()), 60'000.0, 5'000.0);
}

// ---- Concurrent processes -----------------------------------------------------

constexpr int kProcesses = 8;
// 8 processes × 10'000 attempts make 80'000 checks against a limit of 100, so an exact total of
// 100 shows the check and the add are atomic across processes.
constexpr int kAttempts = 10'000;
constexpr double kMaxCalls = 100;

// kProcesses children, each opening its own store and making kAttempts
// checks against one key; the number of allowed checks over all of them.
int allowed_by_processes(const std::function<std::unique_ptr<LimitStore>()>& make) {
  std::vector<std::pair<pid_t, int>> children;
  for (int p = 0; p < kProcesses; ++p) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
      return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(pipe_fds[0]);
      const std::unique_ptr<LimitStore> store = make();
      int allowed = 0;
      int failed = 0;
      for (int i = 0; i < kAttempts; ++i) {
        const auto usage = store->check_and_add("shared", 1, kMaxCalls, {}, 0);
        failed += usage.has_value() ? 0 : 1;
        allowed += usage.has_value() && usage->allowed ? 1 : 0;
      }
      const int report[2] = {allowed, failed};
      const bool written = write(pipe_fds[1], report, sizeof report) == sizeof report;
      _exit(written ? 0 : 1);
    }
    close(pipe_fds[1]);
    children.emplace_back(pid, pipe_fds[0]);
  }
  int total = 0;
  for (const auto& [pid, fd] : children) {
    int report[2] = {0, 0};
    if (read(fd, report, sizeof report) != sizeof report) {
      // A missing report pushes the total far below any plausible count, so the equality check
      // fails.
      total = -1'000'000;
    }
    EXPECT_EQ(report[1], 0) << "checks that failed in one process";
    total += report[0];
    close(fd);
    waitpid(pid, nullptr, 0);
  }
  return total;
}

// All eight processes open the same database file.
TEST(Concurrency, SqliteAllowsExactlyTheLimit) {
  const fs::path dir = scratch_dir("concurrency");
  const std::string path = (dir / "limits.db").string();
  EXPECT_EQ(allowed_by_processes([&] { return make_sqlite_store(path); }), kMaxCalls);
  fs::remove_all(dir);
}

TEST(Concurrency, RedisAllowsExactlyTheLimit) {
  RedisServer server;
  SKIP_WITHOUT_REDIS(server);
  const int port = server.port();
  EXPECT_EQ(allowed_by_processes([&] { return make_redis_store("127.0.0.1", port, 0); }),
            kMaxCalls);
}

// ---- A store that goes away ---------------------------------------------------

TEST(StoreFailure, RedisKilledMidRunDeniesEveryLaterCheck) {
  RedisServer server;
  SKIP_WITHOUT_REDIS(server);
  // The 200 ms timeout keeps each failing check after the kill short.
  const auto store = make_redis_store("127.0.0.1", server.port(), 0, {.timeout = std::chrono::milliseconds(200)});
  ASSERT_OK(store->check_and_add("k", 1, 100, {}, 0));
  // Every check after the server is gone must return an error rather than an answer.
  server.stop();
  for (int i = 0; i < 3; ++i) {
    const auto usage = store->check_and_add("k", 1, 100, {}, 0);
    ASSERT_FALSE(usage.has_value());
    EXPECT_TRUE(usage.error().message.starts_with(
        "the limit store " + store->description() + " is unreachable or failing: "))
        << usage.error().message;
  }
}

TEST(StoreFailure, RedisNeverReachable) {
  // Nothing listens on a fresh free port, so the first check already fails.
  const auto store = make_redis_store("127.0.0.1", free_port(), 0);
  const auto usage = store->check_and_add("k", 1, 100, {}, 0);
  ASSERT_FALSE(usage.has_value());
  EXPECT_NE(usage.error().message.find("is unreachable or failing: "), std::string::npos);
}

TEST(StoreFailure, SqliteDirectoryRemovedMidRunDeniesEveryLaterCheck) {
  const fs::path dir = scratch_dir("removed");
  const auto store = make_sqlite_store((dir / "limits.db").string());
  ASSERT_OK(store->check_and_add("k", 1, 100, {}, 0));
  fs::remove_all(dir);
  for (int i = 0; i < 3; ++i) {
    const auto usage = store->check_and_add("k", 1, 100, {}, 0);
    ASSERT_FALSE(usage.has_value());
    EXPECT_TRUE(usage.error().message.starts_with("the limit store " + store->description()))
        << usage.error().message;
  }
}

// The database file and its -wal and -shm companions are removed. Checks must then fail, and the
// file must not come back.
TEST(StoreFailure, SqliteFileRemovedIsNotRecreated) {
  // Once counted in, a fresh file would start every limit from zero.
  const fs::path dir = scratch_dir("file-removed");
  const fs::path file = dir / "limits.db";
  const auto store = make_sqlite_store(file.string());
  ASSERT_OK(store->check_and_add("k", 1, 1, {}, 0));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(file.string() + suffix);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(store->check_and_add("k", 1, 1, {}, 0).has_value());
  }
  EXPECT_FALSE(fs::exists(file));
  fs::remove_all(dir);
}

TEST(StoreFailure, SqliteInAMissingDirectory) {
  // The parent directory does not exist, so opening fails on the first check and the message names
  // the opening step.
  const auto store = make_sqlite_store("/nonexistent-ordel-dir/limits.db");
  const auto usage = store->check_and_add("k", 1, 100, {}, 0);
  ASSERT_FALSE(usage.has_value());
  EXPECT_EQ(usage.error().message,
            "the limit store sqlite:/nonexistent-ordel-dir/limits.db failed (opening it): "
            "unable to open database file");
}

// ---- Charging requests ----------------------------------------------------------

constexpr std::string_view kPolicy = R"(module shop {
  intent Search { takes: q: String; effect: READ; bound: max_calls(2), window(1m); }
  intent Refund {
    takes: amount: i64;
    effect: WRITE;
    bound: max_sum(amount, 100), max_calls(3), per(principal);
  }
  intent Deploy { effect: WRITE; bound: max_calls(1), per(global); }
  intent Agentic { effect: READ; bound: max_calls(1), per(agent), window(24h); }
  intent Free { effect: READ; }
})";

// The test's own comment on the fixture's store and its scopes is kept; limits_ is an optional
// filled in SetUp, because ASSERT_OK may only be used in a void function.
class Charging : public ::testing::Test {
 protected:
  void SetUp() override {
    auto limits = SessionLimits::from_source(kPolicy);
    ASSERT_OK(limits);
    limits_.emplace(std::move(*limits));
  }
  LimitDecision charge(std::string_view intent, std::vector<LimitField> fields,
                       LimitIdentity identity, LimitClockMs now = 0) {
    // now defaults to 0, the start of every window in these tests.
    return limits_->charge(*store_, intent, fields, identity, now);
  }
  std::optional<SessionLimits> limits_;
  std::unique_ptr<LimitStore> store_ = make_memory_store();
};

TEST_F(Charging, AnIntentWithoutBoundsCountsNothing) {
  const LimitDecision decision = charge("Free", {}, {});
  EXPECT_TRUE(decision.allowed);
  EXPECT_TRUE(decision.uses.empty());
}

// Search allows 2 calls per 1m window. The window opened at 0 ends at 60'000, so 59'999 is refused
// and 60'000 is allowed again. The key joins the intent, the counter, the scope and the session.
TEST_F(Charging, SessionsCountApart) {
  EXPECT_TRUE(charge("Search", {}, {.session = "s1"}).allowed);
  EXPECT_TRUE(charge("Search", {}, {.session = "s1"}).allowed);
  EXPECT_TRUE(charge("Search", {}, {.session = "s2"}).allowed);
  const LimitDecision over = charge("Search", {}, {.session = "s1"}, 59'999);
  EXPECT_FALSE(over.allowed);
  EXPECT_EQ(over.bound, "max_calls(2)");
  EXPECT_EQ(over.reason,
            "max_calls(2) per session in a window of 1m is reached: 2 of 2 calls used; the "
            "window resets at 1970-01-01T00:01:00Z");
  ASSERT_EQ(over.uses.size(), 1u);
  EXPECT_EQ(over.uses[0].key, "ordel:limit:Search:calls:session:s1");
  EXPECT_EQ(over.uses[0].used, 2);
  EXPECT_TRUE(charge("Search", {}, {.session = "s1"}, 60'000).allowed);
}

// Refund counts a sum of 100 and 3 calls per principal. 60 is allowed, while 50 would make 110 and
// is refused without counting a call. 40 reaches 100 on call 2, and 0 is call 3. The next 0 fails
// on max_calls, while another principal counts separately.
TEST_F(Charging, MaxSumAndMaxCallsTogether) {
  const LimitIdentity alice{.session = "any", .principal = "alice"};
  EXPECT_TRUE(charge("Refund", {{"amount", "60"}}, alice).allowed);
  // Over the sum: refused, and the call is not counted either.
  const LimitDecision over = charge("Refund", {{"amount", "50"}}, alice);
  EXPECT_FALSE(over.allowed);
  EXPECT_EQ(over.reason,
            "max_sum(amount, 100) per principal is reached: 60 of 100 used, and this request "
            "adds 50; it holds for the principal's lifetime and does not reset");
  EXPECT_TRUE(charge("Refund", {{"amount", "40"}}, alice).allowed);
  // The sum is used up; a zero amount still fits it, until max_calls.
  EXPECT_TRUE(charge("Refund", {{"amount", "0"}}, alice).allowed);
  const LimitDecision calls = charge("Refund", {{"amount", "0"}}, alice);
  EXPECT_FALSE(calls.allowed) << calls.reason;
  EXPECT_EQ(calls.bound, "max_calls(3)");
  EXPECT_TRUE(charge("Refund", {{"amount", "0"}}, {.principal = "bob"}).allowed);
}

// Each case lacks the identity part its scope needs, or gives an amount that is missing, negative,
// in exponent form or nan; every one is denied.
TEST_F(Charging, FailClosed) {
  struct Case {
    std::string_view intent;
    std::vector<LimitField> fields;
    LimitIdentity identity;
    std::string_view reason;
  };
  const Case cases[] = {
      {"Search", {}, {.agent = "a", .principal = "p"},
       "the limits of Search are counted per session, and the request names no session, so it "
       "cannot be counted"},
      {"Refund", {{"amount", "5"}}, {.session = "s"},
       "the limits of Refund are counted per principal, and the request names no principal, so "
       "it cannot be counted"},
      {"Agentic", {}, {.session = "s"},
       "the limits of Agentic are counted per agent, and the request names no agent, so it "
       "cannot be counted"},
      {"Refund", {}, {.principal = "p"},
       "max_sum(amount, 100) per principal adds up the field amount, and the request has no "
       "such field"},
      {"Refund", {{"amount", "-5"}}, {.principal = "p"},
       "max_sum(amount, 100) per principal adds up the field amount, whose value \"-5\" is not "
       "a non-negative number"},
      {"Refund", {{"amount", "1e3"}}, {.principal = "p"},
       "max_sum(amount, 100) per principal adds up the field amount, whose value \"1e3\" is "
       "not a non-negative number"},
      {"Refund", {{"amount", "nan"}}, {.principal = "p"},
       "max_sum(amount, 100) per principal adds up the field amount, whose value \"nan\" is "
       "not a non-negative number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const LimitDecision decision = charge(c.intent, c.fields, c.identity);
    EXPECT_FALSE(decision.allowed);
    EXPECT_EQ(decision.reason, c.reason);
  }
  // Nothing above was counted.
  EXPECT_TRUE(charge("Refund", {{"amount", "100"}}, {.principal = "p"}).allowed);
}

// The global counter ignores the session. The agent counter keys on the agent only, so a1 is
// refused even in a new session while a2 is allowed.
TEST_F(Charging, GlobalAndAgentScopes) {
  EXPECT_TRUE(charge("Deploy", {}, {}).allowed);
  const LimitDecision second = charge("Deploy", {}, {.session = "other"});
  EXPECT_FALSE(second.allowed);
  EXPECT_EQ(second.uses[0].key, "ordel:limit:Deploy:calls:global");
  EXPECT_TRUE(charge("Agentic", {}, {.agent = "a1"}).allowed);
  EXPECT_FALSE(charge("Agentic", {}, {.session = "new", .agent = "a1"}).allowed);
  EXPECT_TRUE(charge("Agentic", {}, {.agent = "a2"}).allowed);
}

// A store error denies the request, sets store_failed, and wraps the store's own message in the
// reason.
TEST_F(Charging, AFailingStoreDenies) {
  const auto store = make_sqlite_store("/nonexistent-ordel-dir/limits.db");
  const LimitDecision decision =
      limits_->charge(*store, "Search", {}, {.session = "s"}, 0);
  EXPECT_FALSE(decision.allowed);
  EXPECT_TRUE(decision.store_failed);
  EXPECT_EQ(decision.reason,
            "the use of the limits of Search could not be counted: the limit store "
            "sqlite:/nonexistent-ordel-dir/limits.db failed (opening it): unable to open "
            "database file");
}

}  // namespace
}  // namespace ordel
