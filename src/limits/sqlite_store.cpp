// The SQLite store: one row per key in a table of the database file, one
// IMMEDIATE transaction per check, so every process on the machine that
// opens the file counts against the same rows.

#include <sqlite3.h>
#include <unistd.h>

#include <mutex>

#include "limits/limit_store.h"

namespace ordel {

namespace {

// How long a check waits for another process's transaction to end.
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS ordel_limits ("
    " key TEXT PRIMARY KEY, used REAL NOT NULL, started INTEGER NOT NULL) WITHOUT ROWID";

class SqliteStore final : public LimitStore {
 public:
  explicit SqliteStore(std::string path) : path_(std::move(path)) {}

  ~SqliteStore() override { close(); }

  Result<std::vector<Usage>> check_and_add(std::span<const Charge> charges,
                                           LimitClockMs now) override {
    const std::lock_guard lock(mutex_);
    auto usage = run(charges, now);
    if (!usage) {
      // Start afresh next time: the file may have come back, or the
      // connection may be what failed.
      close();
    }
    return usage;
  }

  std::string description() const override { return "sqlite:" + path_; }

 private:
  Result<std::vector<Usage>> run(std::span<const Charge> charges, LimitClockMs now) {
    ORDEL_TRY(connect());
    ORDEL_TRY(exec("BEGIN IMMEDIATE"));
    auto usage = transaction(charges, now);
    if (!usage) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return usage;
    }
    ORDEL_TRY(exec("COMMIT"));
    return usage;
  }

  Result<std::vector<Usage>> transaction(std::span<const Charge> charges, LimitClockMs now) {
    std::vector<Usage> usage(charges.size());
    std::vector<LimitClockMs> started(charges.size(), now);
    bool fits = true;
    for (std::size_t i = 0; i < charges.size(); ++i) {
      const Charge& charge = charges[i];
      sqlite3_reset(select_);
      sqlite3_bind_text(select_, 1, charge.key.data(), static_cast<int>(charge.key.size()),
                        SQLITE_STATIC);
      const int step = sqlite3_step(select_);
      if (step == SQLITE_ROW) {
        usage[i].used = sqlite3_column_double(select_, 0);
        started[i] = sqlite3_column_int64(select_, 1);
      } else if (step != SQLITE_DONE) {
        return failure("reading the use so far");
      }
      sqlite3_reset(select_);
      if (window_passed(charge.window_ms, started[i], now)) {
        usage[i].used = 0;
        started[i] = now;
      }
      fits = fits && usage[i].used + charge.amount <= charge.limit;
    }
    for (std::size_t i = 0; i < charges.size(); ++i) {
      usage[i].allowed = fits;
      if (charges[i].window_ms) {
        usage[i].resets_at_ms = started[i] + *charges[i].window_ms;
      }
      if (!fits) {
        continue;
      }
      usage[i].used += charges[i].amount;
      sqlite3_reset(upsert_);
      sqlite3_bind_text(upsert_, 1, charges[i].key.data(),
                        static_cast<int>(charges[i].key.size()), SQLITE_STATIC);
      sqlite3_bind_double(upsert_, 2, usage[i].used);
      sqlite3_bind_int64(upsert_, 3, started[i]);
      const int step = sqlite3_step(upsert_);
      sqlite3_reset(upsert_);
      if (step != SQLITE_DONE) {
        return failure("counting the use");
      }
    }
    return usage;
  }

  Result<void> connect() {
    if (db_ != nullptr && owner_ != getpid()) {
      // A connection opened before a fork belongs to the parent: leave it
      // untouched (closing it here could disturb the parent's locks).
      db_ = nullptr;
      select_ = upsert_ = nullptr;
    }
    if (db_ != nullptr) {
      int moved = 0;
      if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
          moved != 0) {
        return fail(ErrorKind::HaltUnknown,
                    "the limit store " + description() + " was removed or moved");
      }
      return {};
    }
    // The file is created on the first connection only: once counted in, a
    // removed file means the counts are gone, and starting again from zero
    // would reopen every limit.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                      (created_ ? 0 : SQLITE_OPEN_CREATE);
    if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      auto error = failure("opening it");
      close();
      return std::unexpected(std::move(error).error());
    }
    owner_ = getpid();
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // WAL lets a check read while another process commits; NORMAL syncs at
    // checkpoints, not at every commit (a crash may lose the last counts,
    // never corrupt them).
    auto ready = exec("PRAGMA journal_mode=WAL");
    if (ready) ready = exec("PRAGMA synchronous=NORMAL");
    if (ready) ready = exec(kSchema);
    if (ready && (sqlite3_prepare_v2(db_, "SELECT used, started FROM ordel_limits WHERE key = ?",
                                     -1, &select_, nullptr) != SQLITE_OK ||
                  sqlite3_prepare_v2(db_,
                                     "INSERT INTO ordel_limits (key, used, started) "
                                     "VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET "
                                     "used = excluded.used, started = excluded.started",
                                     -1, &upsert_, nullptr) != SQLITE_OK)) {
      ready = failure("preparing its statements");
    }
    if (!ready) {
      close();
      return ready;
    }
    created_ = true;
    return {};
  }

  Result<void> exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return failure(sql);
    }
    return {};
  }

  std::unexpected<PolicyError> failure(std::string_view doing) const {
    const char* why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    return fail(ErrorKind::HaltUnknown, "the limit store " + description() + " failed (" +
                                            std::string(doing) + "): " + why);
  }

  void close() {
    if (db_ == nullptr) {
      return;
    }
    sqlite3_finalize(select_);
    sqlite3_finalize(upsert_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    select_ = upsert_ = nullptr;
  }

  std::mutex mutex_;
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  pid_t owner_ = 0;
  bool created_ = false;
};

}  // namespace

std::unique_ptr<LimitStore> make_sqlite_store(std::string path) {
  return std::make_unique<SqliteStore>(std::move(path));
}

}  // namespace ordel
