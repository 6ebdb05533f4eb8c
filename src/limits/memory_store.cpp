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
    std::vector<Usage> usage(charges.size());
    std::vector<KeyState> next(charges.size());
    const std::lock_guard lock(mutex_);
    bool fits = true;
    for (std::size_t i = 0; i < charges.size(); ++i) {
      const Charge& charge = charges[i];
      KeyState state{0, now, charge.window_ms};
      if (const auto found = keys_.find(charge.key); found != keys_.end()) {
        state.used = found->second.used;
        state.started = found->second.started;
      }
      if (window_passed(charge.window_ms, state.started, now)) {
        state = KeyState{0, now, charge.window_ms};
      }
      next[i] = state;
      fits = fits && state.used + charge.amount <= charge.limit;
    }
    for (std::size_t i = 0; i < charges.size(); ++i) {
      if (fits) {
        next[i].used += charges[i].amount;
        keys_.insert_or_assign(charges[i].key, next[i]);
      }
      usage[i].allowed = fits;
      usage[i].used = next[i].used;
      if (charges[i].window_ms) {
        usage[i].resets_at_ms = next[i].started + *charges[i].window_ms;
      }
    }
    if (fits && keys_.size() >= 2 * swept_size_ + 1024) {
      sweep(now);
    }
    return usage;
  }

  std::string description() const override { return "memory"; }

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
