// Reading and writing a descriptor whole, and system calls retried when a signal cuts them
// short. Blocking descriptors only: a call that would block waits.
//
// Threads: any.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "platform/base/status.h"

namespace vexari::platform {

// Calls `call` again for as long as it fails with EINTR; answers its last result.
//   pid_t waited = retryOnEintr([&] { return ::waitpid(pid, &status, 0); });
template <typename Call>
auto retryOnEintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// Reads until `want` bytes are in `buf` or the end of the file; answers how many arrived (fewer
// than `want` only at the end), or the error.
Result<std::size_t> readFully(int fd, char* buf, std::size_t want);

// Writes every byte of `bytes`, or answers the error (the bytes before it may have been written).
Status writeFully(int fd, std::string_view bytes);

}  // namespace vexari::platform
