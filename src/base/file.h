// Reading whole files and streams. Failures come back as the errno value,
// so each caller words its own message.
#pragma once

#include <expected>
#include <string>

namespace ordel {

// Everything an open descriptor yields until end of file; interrupted reads
// are retried. The descriptor stays open.
[[nodiscard]] std::expected<std::string, int> read_descriptor(int fd);

// The whole content of the file at `path` (which must not contain NUL).
[[nodiscard]] std::expected<std::string, int> read_whole_file(const std::string& path);

}  // namespace ordel
