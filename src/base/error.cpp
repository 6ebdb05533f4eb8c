/*
 * Builds the text form of a PolicyError: the kind's name in brackets, then line and column when a
 * span exists, then the message.
 */
#include "base/error.h"

#include "base/number_text.h"

namespace ordel {

std::string PolicyError::text() const {
  std::string out;
  out.reserve(message.size() + 48);
  out += '[';
  out += error_kind_name(kind);
  if (span) {
    out += "] Error at line ";
    append_number(out, span->line);
    out += ':';
    append_number(out, span->col);
    out += ": ";
  } else {
    out += "] Error: ";
  }
  out += message;
  return out;
}

}  // namespace ordel
