// Matches any number of callables for std::visit. Visits list every
// alternative and no catch-all, so a new alternative fails to compile
// wherever it is not handled.
#pragma once

#include <concepts>

namespace ordel {

template <typename... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

// One visitor case for several alternatives: `[](const OneOf<A, B> auto&)`.
template <typename T, typename... Us>
concept OneOf = (std::same_as<T, Us> || ...);

}  // namespace ordel
