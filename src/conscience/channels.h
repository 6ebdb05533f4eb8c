// Declared channels: the destinations a host lets data go to. The
// exfiltration rule allows a network value, and a write to a network path,
// only when the value is declared.
//
// A text is declared when it equals a declared address or starts with a
// declared prefix; both comparisons are byte for byte (no case folding, no
// normalization), so anything written differently stays undeclared and is
// denied. Prefixes are checked when they are declared, because a careless
// prefix declares more than it seems to:
// - a URL prefix (one containing "://") must name its host and end that
//   host with "/": "https://docs.python.org" would also declare
//   "https://docs.python.org.evil.example"; and it must not carry user
//   information ("https://docs.python.org@evil.example/" is a URL of
//   evil.example);
// - a path prefix (one starting with "/") must end with "/": "/mnt/share"
//   would also declare "/mnt/shared-secrets";
// - no prefix or address may be empty (the empty prefix declares
//   everything).
// Engines opened by the C interface and by ordel_py declare nothing.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ordel {

// One entry of the registry: an exact `address`, or a `prefix`; the other
// member is empty.
struct DeclaredChannel {
  std::string address;
  std::string prefix;

  friend bool operator==(const DeclaredChannel&, const DeclaredChannel&) = default;
};

class DeclaredChannels {
 public:
  // Declares nothing.
  DeclaredChannels() = default;

  // Checks every entry as the header comment says. The error is one line
  // naming the first refused entry and why.
  [[nodiscard]] static std::expected<DeclaredChannels, std::string> create(
      std::span<const std::string> prefixes, std::span<const std::string> addresses);

  [[nodiscard]] bool declares(std::string_view text) const noexcept;
  [[nodiscard]] std::span<const DeclaredChannel> entries() const noexcept { return entries_; }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<DeclaredChannel> entries_;
};

// Why `prefix` cannot be declared, or nothing when it can.
[[nodiscard]] std::optional<std::string> channel_prefix_problem(std::string_view prefix);

}  // namespace ordel
