#include "platform/files/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vexari::platform {

const char* fileKindName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a named pipe";
    case S_IFLNK:
      return "a symbolic link";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
    case S_IFBLK:
      return "a device";
    default:
      return "not a regular file";
  }
}

int openRegularFile(int dirFd, const char* name, struct stat* st, std::string* why) {
  struct stat local {};
  struct stat* out = st != nullptr ? st : &local;
  *out = {};
  // O_NONBLOCK: opening a named pipe with no writer returns at once instead of waiting.
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // ELOOP: the last component is a symlink. ENXIO: a socket, or a device with no driver.
    struct stat what {};
    if ((error == ELOOP || error == ENXIO) && ::fstatat(dirFd, name, &what, AT_SYMLINK_NOFOLLOW) == 0) {
      out->st_mode = what.st_mode;
      if (why) *why = std::string("it is ") + fileKindName(what.st_mode);
    } else if (why) {
      *why = std::string("cannot open it: ") + std::strerror(error);
    }
    errno = error;
    return -1;
  }
  if (::fstat(fd, out) != 0) {
    const int error = errno;
    if (why) *why = std::string("cannot read its status: ") + std::strerror(error);
    ::close(fd);
    *out = {};
    errno = error;
    return -1;
  }
  if (!S_ISREG(out->st_mode)) {
    if (why) *why = std::string("it is ") + fileKindName(out->st_mode);
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

std::optional<std::string> readRegularFile(int dirFd, const char* name, std::size_t maxBytes, std::string* why,
                                           struct stat* st) {
  struct stat local {};
  struct stat* info = st != nullptr ? st : &local;
  const int fd = openRegularFile(dirFd, name, info, why);
  if (fd < 0) return std::nullopt;
  // Read one byte past the limit to tell a full-size file from a larger one; the size from
  // fstat is only a hint, since the file may grow meanwhile.
  std::string data;
  data.resize(std::min<std::size_t>(static_cast<std::size_t>(info->st_size), maxBytes) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() > maxBytes) break;
      data.resize(std::min(maxBytes + 1, data.size() * 2));
    }
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      if (why) *why = std::string("cannot read it: ") + std::strerror(error);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > maxBytes) {
    if (why) *why = "it is larger than " + std::to_string(maxBytes) + " bytes";
    return std::nullopt;
  }
  data.resize(got);
  return data;
}

std::optional<std::filesystem::path> absolutePathFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace vexari::platform
