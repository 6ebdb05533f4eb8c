/*
 * Builds the registry of declared channels and decides whether a destination text is declared.
 * create runs channel_prefix_problem on every prefix and refuses empty addresses, storing prefix
 * entries before address entries. It returns at the first refusal, so no registry is built.
 * declares then scans the entries in that order.
 */
#include "conscience/channels.h"

#include <utility>

namespace ordel {

std::optional<std::string> channel_prefix_problem(std::string_view prefix) {
  if (prefix.empty()) {
    return "an empty prefix would declare every destination";
  }
  if (const std::size_t scheme_end = prefix.find("://"); scheme_end != std::string_view::npos) {
    const std::size_t authority_start = scheme_end + 3;
    const std::size_t authority_end = prefix.find('/', authority_start);
    if (authority_end == std::string_view::npos) {
      return "a URL prefix must end its host with '/' (e.g. 'https://docs.example.org/'), "
             "or it also declares every host that begins with the same text";
    }
    const std::string_view authority = prefix.substr(authority_start, authority_end - authority_start);
    if (authority.empty()) {
      return "a URL prefix must name a host";
    }
    if (authority.find('@') != std::string_view::npos) {
      return "a URL prefix must not carry user information ('user@'): the host is what "
             "follows the '@'";
    }
    return std::nullopt;
  }
  // A prefix that is neither a URL nor starts with '/' gets no further check.
  if (prefix.front() == '/' && prefix.back() != '/') {
    return "a path prefix must end with '/', or it also declares every sibling that begins "
           "with the same text";
  }
  return std::nullopt;
}

std::expected<DeclaredChannels, std::string> DeclaredChannels::create(
    std::span<const std::string> prefixes, std::span<const std::string> addresses) {
  DeclaredChannels channels;
  channels.entries_.reserve(prefixes.size() + addresses.size());
  for (const std::string& prefix : prefixes) {
    if (auto problem = channel_prefix_problem(prefix)) {
      return std::unexpected("channel prefix '" + prefix + "' refused: " + *problem);
    }
    // The address stays empty; that is how declares tells a prefix entry from an address entry.
    channels.entries_.push_back({.address = {}, .prefix = prefix});
  }
  for (const std::string& address : addresses) {
    if (address.empty()) {
      return std::unexpected(std::string("channel address '' refused: an address must not be empty"));
    }
    channels.entries_.push_back({.address = address, .prefix = {}});
  }
  return channels;
}

bool DeclaredChannels::declares(std::string_view text) const noexcept {
  for (const DeclaredChannel& channel : entries_) {
    // Empty prefixes are refused by create, so an empty prefix here always marks an exact-address
    // entry.
    const bool matches = channel.prefix.empty() ? text == channel.address
                                                : text.starts_with(channel.prefix);
    if (matches) {
      return true;
    }
  }
  return false;
}

}  // namespace ordel
