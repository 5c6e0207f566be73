/*
 * Loops read(2) and write(2) until the count or the buffer is done, retrying calls that a signal
 * cut short and turning a failed call into a Status that carries errno.
 */
#include "platform/base/fd_io.h"

#include <unistd.h>

namespace vexari::platform {

Result<std::size_t> readFully(int fd, char* buf, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = retryOnEintr([&] { return ::read(fd, buf + got, want - got); });
    if (n < 0) return Status::fromErrno(errno, "cannot read");
    // End of file ends the loop and answers the short count.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Status writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retryOnEintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return Status::fromErrno(errno, "cannot write");
    // Without this, a write that moves zero bytes would loop forever.
    if (n == 0) return Status::ioError("cannot write: nothing was written");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vexari::platform
