#include "platform/files/atomic_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/env.h"

namespace vexari::platform {

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, mode_t mode) : target_(std::move(target)) {
  const auto dir = target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
  std::string hidden = ".";  // appended piecewise: GCC 12 misreads "." + string as an overlapping copy
  hidden += target_.filename().string();
  hidden += ".XXXXXX";
  std::string pattern = (dir / hidden).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) {
    errno_ = errno;
    error_ = "cannot create a temporary file in " + dir.string() + ": " + std::strerror(errno);
    return;
  }
  temp_ = name.data();
  if (::fchmod(fd_, mode) != 0) fail("cannot set the permissions of " + temp_.string());
}

AtomicFileWriter::AtomicFileWriter(int dirFd, std::string name, mode_t mode) : target_(std::move(name)), dirFd_(dirFd) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    std::string temp = ".";
    temp += target_.string();
    temp += '.';
    for (int i = 0; i < 6; ++i) temp.push_back(kDigits[::arc4random_uniform(sizeof kDigits - 1)]);
    fd_ = ::openat(dirFd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      temp_ = temp;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (fd_ < 0) {
    errno_ = errno;
    error_ = "cannot create a temporary file for " + target_.string() + ": " + std::strerror(errno);
    return;
  }
  if (::fchmod(fd_, mode) != 0) fail("cannot set the permissions of " + temp_.string());
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlinkat(dirFd_, temp_.c_str(), 0);
}

void AtomicFileWriter::fail(const std::string& what) {
  if (!error_.empty()) return;
  errno_ = errno;
  error_ = what + ": " + std::strerror(errno);
}

bool AtomicFileWriter::write(std::string_view bytes) {
  if (!ok()) return false;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + temp_.string());
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool AtomicFileWriter::commit(bool replaceExisting) {
  if (!ok()) return false;
  if (::fsync(fd_) != 0) {
    fail("cannot flush " + temp_.string());
    return false;
  }
  if (::close(fd_) != 0) {
    fd_ = -1;
    fail("cannot close " + temp_.string());
    return false;
  }
  fd_ = -1;
  if (Env::current().renameAt(dirFd_, temp_.c_str(), dirFd_, target_.c_str(), replaceExisting ? 0 : RENAME_NOREPLACE) !=
      0) {
    fail("cannot replace " + target_.string());
    return false;
  }
  committed_ = true;
  if (dirFd_ != AT_FDCWD) {
    ::fsync(dirFd_);  // the rename is done; a failed directory flush only weakens durability
    return true;
  }
  const auto dir = target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);  // the rename is done; a failed directory flush only weakens durability
    ::close(dirFd);
  }
  return true;
}

bool writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode, std::string* error) {
  AtomicFileWriter writer(target, mode);
  writer.write(bytes);
  const bool ok = writer.commit();
  if (!ok && error != nullptr) *error = writer.error();
  return ok;
}

}  // namespace vexari::platform
