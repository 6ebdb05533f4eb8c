// ReasonText: the text of a denial's reason, held inline up to
// kInlineCapacity bytes and on the heap beyond that.
//
// A denial is the common answer to a request that goes where it should not,
// and its reason is built on every such request: keeping it inline lets a
// typical denial be verified without touching the heap. The inline capacity
// fits the longest built-in reason around a path of about a hundred bytes
// (path_safety's reason shows the path twice, as given and as read). A
// longer text moves to the heap and stays exact: nothing is ever truncated.
//
// A plain value: copies are deep, a move leaves the source empty and never
// throws. Only the bytes in use are copied or moved, never the whole buffer.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string_view>

namespace ordel {

class ReasonText {
 public:
  static constexpr std::size_t kInlineCapacity = 264;

  // User-provided, so that value-initialization (`ReasonText()`, an
  // optional's emplace()) does not zero the whole buffer first.
  ReasonText() noexcept {}  // NOLINT(modernize-use-equals-default)
  explicit ReasonText(std::string_view text) { append(text); }
  // Implicit, as for std::string, so a literal reads as a reason
  // (`reason.value_or("")`, a test's expected verdict).
  ReasonText(const char* text) : ReasonText(std::string_view(text)) {}  // NOLINT
  ReasonText(const ReasonText& other) { append(other.view()); }
  ReasonText(ReasonText&& other) noexcept { take(other); }
  ReasonText& operator=(const ReasonText& other) {
    if (this != &other) {
      assign(other.view());
    }
    return *this;
  }
  ReasonText& operator=(ReasonText&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~ReasonText() { release(); }

  // The parts joined in order, with at most one allocation (none when they
  // fit inline).
  [[nodiscard]] static ReasonText joined(std::initializer_list<std::string_view> parts) {
    ReasonText out;
    out.assign(parts);
    return out;
  }

  // Replace the text with `text`, or with `parts` joined in order, keeping a
  // heap buffer that is large enough; append adds to its end. No text given
  // may point into this one.
  void assign(std::string_view text) {
    size_ = 0;
    append(text);
  }
  void assign(std::initializer_list<std::string_view> parts) {
    std::size_t total = 0;
    for (const std::string_view part : parts) {
      total += part.size();
    }
    size_ = 0;
    reserve(total);
    for (const std::string_view part : parts) {
      append(part);
    }
  }

  ReasonText& append(std::string_view text) {
    reserve(size_ + text.size());
    if (!text.empty()) {
      std::memcpy(data() + size_, text.data(), text.size());
      size_ += text.size();
    }
    return *this;
  }
  void push_back(char c) {
    reserve(size_ + 1);
    data()[size_++] = c;
  }
  void clear() noexcept { size_ = 0; }

  [[nodiscard]] std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as text
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // True when the text lies in a heap buffer rather than inline.
  [[nodiscard]] bool on_heap() const noexcept { return capacity_ > kInlineCapacity; }

  friend bool operator==(const ReasonText& left, const ReasonText& right) noexcept {
    return left.view() == right.view();
  }
  friend bool operator==(const ReasonText& left, std::string_view right) noexcept {
    return left.view() == right;
  }
  friend bool operator==(const ReasonText& left, const char* right) noexcept {
    return left.view() == std::string_view(right);
  }

  friend std::ostream& operator<<(std::ostream& out, const ReasonText& text) {
    return out << text.view();
  }
  // How test failures show it: quoted, as they show a string.
  friend void PrintTo(const ReasonText& text, std::ostream* out) {
    *out << '"' << text.view() << '"';
  }

 private:
  [[nodiscard]] char* data() noexcept { return on_heap() ? heap_ : inline_; }
  [[nodiscard]] const char* data() const noexcept { return on_heap() ? heap_ : inline_; }

  // Makes room for `size` bytes in all.
  void reserve(std::size_t size) {
    if (size > capacity_) {
      grow(size);
    }
  }
  // Moves the text to a heap buffer of at least `size` bytes (defined in
  // reason_text.cpp: the rare road stays out of line).
  void grow(std::size_t size);
  void release() noexcept {
    if (on_heap()) {
      delete[] heap_;
    }
  }
  // Takes `other`'s text, leaving it empty and inline; this holds no buffer.
  void take(ReasonText& other) noexcept {
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (other.on_heap()) {
      heap_ = other.heap_;
      other.capacity_ = kInlineCapacity;
    } else if (size_ != 0) {
      std::memcpy(inline_, other.inline_, size_);
    }
    other.size_ = 0;
  }

  std::size_t size_ = 0;
  // kInlineCapacity while inline; the heap buffer's size once larger.
  std::size_t capacity_ = kInlineCapacity;
  // Left uninitialised: only the first size_ bytes are ever read.
  union {
    char inline_[kInlineCapacity];
    char* heap_;
  };
};

}  // namespace ordel
