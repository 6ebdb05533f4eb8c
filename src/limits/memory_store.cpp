// The in-process store: one map behind one mutex.

#include <mutex>
#include <unordered_map>

#include "base/hash.h"
#include "limits/limit_store.h"

namespace ordel {

namespace {

struct KeyState {
  double used = 0;
  LimitClockMs started = 0;
  std::optional<std::int64_t> window_ms;  // as last charged, for sweeping
};

class MemoryStore final : public LimitStore {
 public:
  Result<std::vector<Usage>> check_and_add(std::span<const Charge> charges,
                                           LimitClockMs now) override {
    // The states are read into `usage` first (used, and the window's start
    // in resets_at_ms) and written back only when every charge fits.
    std::vector<Usage> usage(charges.size());
    const std::lock_guard lock(mutex_);
    bool fits = true;
    for (std::size_t i = 0; i < charges.size(); ++i) {
      const Charge& charge = charges[i];
      LimitClockMs started = now;
      if (const auto found = keys_.find(charge.key); found != keys_.end()) {
        usage[i].used = found->second.used;
        started = found->second.started;
      }
      if (window_passed(charge.window_ms, started, now)) {
        usage[i].used = 0;
        started = now;
      }
      usage[i].resets_at_ms = started;
      fits = fits && usage[i].used + charge.amount <= charge.limit;
    }
    for (std::size_t i = 0; i < charges.size(); ++i) {
      const Charge& charge = charges[i];
      const LimitClockMs started = *usage[i].resets_at_ms;
      if (fits) {
        usage[i].used += charge.amount;
        const KeyState state{usage[i].used, started, charge.window_ms};
        if (const auto found = keys_.find(charge.key); found != keys_.end()) {
          found->second = state;
        } else {
          keys_.emplace(std::string(charge.key), state);
        }
      }
      usage[i].allowed = fits;
      usage[i].resets_at_ms.reset();
      if (charge.window_ms) {
        usage[i].resets_at_ms = started + *charge.window_ms;
      }
    }
    if (fits && keys_.size() >= 2 * swept_size_ + 1024) {
      sweep(now);
    }
    return usage;
  }

  std::string description() const override { return "memory"; }
  bool in_process() const override { return true; }

 private:
  // Forgets the keys whose window has passed (they would start from zero
  // anyway), so sessions that come and go do not grow the map without end.
  void sweep(LimitClockMs now) {
    std::erase_if(keys_, [&](const auto& entry) {
      return window_passed(entry.second.window_ms, entry.second.started, now);
    });
    swept_size_ = keys_.size();
  }

  std::mutex mutex_;
  StringMap<KeyState> keys_;
  std::size_t swept_size_ = 0;
};

}  // namespace

std::unique_ptr<LimitStore> make_memory_store() { return std::make_unique<MemoryStore>(); }

}  // namespace ordel
