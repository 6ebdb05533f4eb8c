/*
 * Turns the store name from configuration into a StoreLocation, opens the store it names, and
 * gives the single-key check as a one-charge batch call. parse_store_location reads the text by
 * prefix and fills only the fields its kind uses, leaving StoreLocation's defaults for the rest.
 * open_limit_store then dispatches on the kind.
 */
#include "limits/limit_store.h"

#include <charconv>

namespace ordel {

namespace {

std::unexpected<PolicyError> location_error(std::string_view text, std::string_view problem) {
  return fail(ErrorKind::HaltUnknown,
              "limit store " + std::string(text) + ": " + std::string(problem) +
                  " (expected \"memory\", \"sqlite:PATH\" or \"redis://HOST:PORT/DB\")");
}

// from_chars accepts a leading '-', so both signs are refused here, and the value must fill the
// text and not exceed `maximum`: "6380" with 65535 gives 6380, while "" and "+1" give nothing.
std::optional<int> whole_number(std::string_view digits, int maximum) {
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || digits[0] == '-' || digits[0] == '+' || error != std::errc() ||
      end != digits.data() + digits.size() || value > maximum) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

Result<Usage> LimitStore::check_and_add(std::string_view key, double amount, double limit,
                                        std::optional<std::int64_t> window_ms,
                                        LimitClockMs now) {
  // Wraps the one charge in a one-element span so that stores implement only the batch form;
  // front() is the Usage of that charge.
  const Charge charge{key, amount, limit, window_ms};
  ORDEL_ASSIGN_OR_RETURN(std::vector<Usage> usage, check_and_add(std::span(&charge, 1), now));
  return usage.front();
}

Result<StoreLocation> parse_store_location(std::string_view text) {
  StoreLocation location;
  if (text == "memory") {
    return location;
  }
  constexpr std::string_view kSqlite = "sqlite:";
  if (text.starts_with(kSqlite)) {
    location.kind = StoreLocation::Kind::Sqlite;
    location.path = text.substr(kSqlite.size());
    if (location.path.empty()) {
      return location_error(text, "the SQLite file's path is missing");
    }
    return location;
  }
  constexpr std::string_view kRedis = "redis://";
  if (text.starts_with(kRedis)) {
    location.kind = StoreLocation::Kind::Redis;
    std::string_view rest = text.substr(kRedis.size());
    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      const auto db = whole_number(rest.substr(slash + 1), 1 << 20);
      if (!db) {
        return location_error(text, "the database must be a number");
      }
      location.db = *db;
      rest = rest.substr(0, slash);
    }
    const std::size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      const auto port = whole_number(rest.substr(colon + 1), 65535);
      if (!port || *port == 0) {
        return location_error(text, "the port must be a number from 1 to 65535");
      }
      location.port = *port;
      rest = rest.substr(0, colon);
    }
    // A host containing '@' is refused, so a user or password part is not accepted in the name.
    if (rest.empty() || rest.find('@') != std::string_view::npos) {
      return location_error(text, "the host is missing or not a plain host name");
    }
    location.host = rest;
    return location;
  }
  return location_error(text, "unknown store");
}

std::unique_ptr<LimitStore> open_limit_store(const StoreLocation& location) {
  switch (location.kind) {
    case StoreLocation::Kind::Memory: return make_memory_store();
    case StoreLocation::Kind::Sqlite: return make_sqlite_store(location.path);
    case StoreLocation::Kind::Redis: return make_redis_store(location.host, location.port, location.db);
  }
  return make_memory_store();
}

}  // namespace ordel
