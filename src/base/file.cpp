/*
 * Reads a whole file or descriptor into a string and returns the errno value on failure; a read
 * interrupted by a signal is retried.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ordel {

std::expected<std::string, int> read_descriptor(int fd) {
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      content.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
}

std::expected<std::string, int> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(errno);
  }
  // The descriptor is closed whether the read succeeded or failed.
  auto content = read_descriptor(fd);
  ::close(fd);
  return content;
}

}  // namespace ordel
