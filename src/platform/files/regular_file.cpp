#include "platform/files/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/fd_io.h"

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

Result<RegularFile> openRegularFile(int dirFd, const char* name, mode_t* found) {
  if (found != nullptr) *found = 0;
  // O_NONBLOCK: opening a named pipe with no writer returns at once instead of waiting.
  RegularFile file;
  file.fd.reset(::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!file.fd) {
    const int error = errno;
    // ELOOP: the last component is a symlink. ENXIO: a socket, or a device with no driver.
    struct stat what {};
    if ((error == ELOOP || error == ENXIO) && ::fstatat(dirFd, name, &what, AT_SYMLINK_NOFOLLOW) == 0) {
      if (found != nullptr) *found = what.st_mode;
      return Status::invalidArgument(std::string("it is ") + fileKindName(what.st_mode));
    }
    return Status::fromErrno(error, "cannot open it");
  }
  if (::fstat(file.fd.get(), &file.status) != 0) return Status::fromErrno(errno, "cannot read its status");
  if (!S_ISREG(file.status.st_mode)) {
    if (found != nullptr) *found = file.status.st_mode;
    return Status::invalidArgument(std::string("it is ") + fileKindName(file.status.st_mode));
  }
  return file;
}

Result<std::string> readRegularFile(int dirFd, const char* name, std::size_t maxBytes, struct stat* st) {
  mode_t found = 0;
  auto file = openRegularFile(dirFd, name, &found);
  if (st != nullptr) {
    if (file) {
      *st = file->status;
    } else {
      *st = {};
      st->st_mode = found;
    }
  }
  if (!file) return file.status();
  // Read one byte past the limit to tell a full-size file from a larger one; the size from
  // fstat is only a hint, since the file may grow meanwhile.
  std::string data;
  data.resize(std::min<std::size_t>(static_cast<std::size_t>(file->status.st_size), maxBytes) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() > maxBytes) break;
      data.resize(std::min(maxBytes + 1, data.size() * 2));
    }
    const ssize_t n = retryOnEintr([&] { return ::read(file->fd.get(), data.data() + got, data.size() - got); });
    if (n < 0) return Status::fromErrno(errno, "cannot read it");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > maxBytes) return Status::tooLarge("it is larger than " + std::to_string(maxBytes) + " bytes");
  data.resize(got);
  return data;
}

}  // namespace vexari::platform
