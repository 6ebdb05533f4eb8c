// A monotonic arena: memory handed out in order from a few large blocks and
// given back all at once, when the arena goes.
//
// Holds values that need no destructor (the syntax tree's nodes, views and
// lists), so a tree costs one allocation per block of up to 64 KiB, not one
// per node, and freeing it is a walk over its blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ordel {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // A copy of `value` placed in the arena.
  template <typename T, typename Value = std::remove_cvref_t<T>>
  [[nodiscard]] Value* make(T&& value) {
    static_assert(std::is_trivially_destructible_v<Value>);
    return new (allocate(sizeof(Value), alignof(Value))) Value(std::forward<T>(value));
  }

  // The elements of `items` moved into one array of the arena.
  template <typename T>
  [[nodiscard]] std::span<const T> list(std::span<T> items) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (items.empty()) {
      return {};
    }
    T* out = static_cast<T*>(allocate(sizeof(T) * items.size(), alignof(T)));
    std::uninitialized_move(items.begin(), items.end(), out);
    return {out, items.size()};
  }

  // Room for `count` values of T, not yet constructed.
  template <typename T>
  [[nodiscard]] T* storage_for(std::size_t count) {
    static_assert(std::is_trivially_destructible_v<T>);
    return static_cast<T*>(allocate(sizeof(T) * count, alignof(T)));
  }

  // A copy of `text` in the arena.
  [[nodiscard]] std::string_view text(std::string_view text) {
    if (text.empty()) {
      return {};
    }
    char* out = static_cast<char*>(allocate(text.size(), 1));
    std::memcpy(out, text.data(), text.size());
    return {out, text.size()};
  }

  // Bytes taken from the system so far.
  [[nodiscard]] std::size_t reserved_bytes() const noexcept { return reserved_; }

 private:
  // Blocks grow from 4 KiB, so that a small policy stays small, to 64 KiB,
  // below the size from which the allocator maps memory of its own for a
  // block and returns it to the system when freed: a tree freed and parsed
  // again reuses the same heap.
  static constexpr std::size_t kFirstBlock = 4 << 10;
  static constexpr std::size_t kLargestBlock = 64 << 10;

  [[nodiscard]] void* allocate(std::size_t size, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + size > capacity_) [[unlikely]] {
      add_block(size + align);
      at = (used_ + align - 1) & ~(align - 1);
    }
    used_ = at + size;
    return block_ + at;
  }

  [[gnu::noinline]] void add_block(std::size_t at_least) {
    const std::size_t size = std::max(at_least, next_block_);
    next_block_ = std::min(next_block_ * 2, kLargestBlock);
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    block_ = blocks_.back().get();
    used_ = 0;
    capacity_ = size;
    reserved_ += size;
  }

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* block_ = nullptr;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::size_t next_block_ = kFirstBlock;
  std::size_t reserved_ = 0;
};

// Texts kept in an arena once each: equal texts share one copy. For tables
// that hold the same names many times over (every intent's `path`).
//
// An open-addressing table of the kept texts with their hashes: a lookup
// compares hashes before it reads a text, so a large pool costs about one
// cache miss per text rather than a node per text and a walk per rehash.
class TextPool {
 public:
  explicit TextPool(Arena& arena) noexcept : arena_(arena) {}

  [[nodiscard]] std::string_view text(std::string_view text) {
    if (2 * (kept_ + 1) > slots_.size()) {
      grow();
    }
    const std::size_t hash = std::hash<std::string_view>{}(text);
    Slot& slot = slots_[find(text, hash)];
    if (!slot.used) {
      slot = Slot{arena_.text(text), hash, true};
      ++kept_;
    }
    return slot.text;
  }

 private:
  struct Slot {
    std::string_view text;
    std::size_t hash = 0;
    bool used = false;
  };

  // The slot holding `text`, or the free slot where it would go.
  [[nodiscard]] std::size_t find(std::string_view text, std::size_t hash) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    while (slots_[at].used && (slots_[at].hash != hash || slots_[at].text != text)) {
      at = (at + 1) & mask;
    }
    return at;
  }

  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.used) {
        slots_[find(slot.text, slot.hash)] = slot;
      }
    }
  }

  Arena& arena_;
  std::vector<Slot> slots_;
  std::size_t kept_ = 0;
};

}  // namespace ordel
