/*
 * Writes a file's replacement into a hidden temporary file beside it and moves it into place only
 * on commit. Each constructor creates that file and keeps the first failure in status_. write and
 * commit check status_ first, so after one failure every later call returns it without touching
 * the disk. The destructor deletes the temporary file unless the rename in commit succeeded.
 */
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
#include "platform/base/fd_io.h"

namespace vexari::platform {

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, mode_t mode) : target_(std::move(target)) {
  const auto dir = target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
  std::string hidden = ".";  // appended piecewise: GCC 12 misreads "." + string as an overlapping copy
  hidden += target_.filename().string();
  hidden += ".XXXXXX";
  // For the target /a/b/conf the pattern is /a/b/.conf.XXXXXX. mkostemp replaces the six X's in
  // place, so it needs this writable, NUL-terminated copy.
  std::string pattern = (dir / hidden).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd_) {
    status_ = Status::fromErrno(errno, "cannot create a temporary file in " + dir.string());
    return;
  }
  // temp_ is set only once the file exists, so the destructor unlinks nothing when creation
  // failed.
  temp_ = name.data();
  if (::fchmod(fd_.get(), mode) != 0) fail("cannot set the permissions of " + temp_.string());
}

AtomicFileWriter::AtomicFileWriter(int dirFd, std::string name, mode_t mode) : target_(std::move(name)), dirFd_(dirFd) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Up to 100 random names are tried. EEXIST means the name is taken. Any other error ends the
  // loop with errno intact for the status below.
  for (int attempt = 0; attempt < 100 && !fd_; ++attempt) {
    std::string temp = ".";
    temp += target_.string();
    temp += '.';
    for (int i = 0; i < 6; ++i) temp.push_back(kDigits[::arc4random_uniform(sizeof kDigits - 1)]);
    // O_EXCL with O_NOFOLLOW refuses any existing entry, a symlink included, so the file opened is
    // always a new one.
    fd_.reset(::openat(dirFd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd_) {
      temp_ = temp;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (!fd_) {
    status_ = Status::fromErrno(errno, "cannot create a temporary file for " + target_.string());
    return;
  }
  if (::fchmod(fd_.get(), mode) != 0) fail("cannot set the permissions of " + temp_.string());
}

AtomicFileWriter::~AtomicFileWriter() {
  // The descriptor is closed before the unlink. After commit it was already released, so this does
  // nothing then.
  fd_.reset();
  if (!committed_ && !temp_.empty()) ::unlinkat(dirFd_, temp_.c_str(), 0);
}

void AtomicFileWriter::fail(const std::string& what) {
  // Only the first failure is kept, so errno must still be that of the failing call when this
  // runs.
  if (status_.ok()) status_ = Status::fromErrno(errno, what);
}

Status AtomicFileWriter::write(std::string_view bytes) {
  if (!status_.ok()) return status_;
  if (const Status written = writeFully(fd_.get(), bytes); !written.ok() && status_.ok()) {
    status_ = written.errorNumber() != 0 ? Status::fromErrno(written.errorNumber(), "cannot write " + temp_.string())
                                         : written.withContext("cannot write " + temp_.string());
  }
  return status_;
}

Status AtomicFileWriter::commit(bool replaceExisting) {
  if (!status_.ok()) return status_;
  if (::fsync(fd_.get()) != 0) {
    fail("cannot flush " + temp_.string());
    return status_;
  }
  // release() hands the descriptor over, so it is never closed a second time, whether close
  // succeeds or not.
  if (::close(fd_.release()) != 0) {
    fail("cannot close " + temp_.string());
    return status_;
  }
  // With replaceExisting false, RENAME_NOREPLACE makes the rename fail when the target exists, and
  // the target stays as it was.
  if (Env::current().renameAt(dirFd_, temp_.c_str(), dirFd_, target_.c_str(), replaceExisting ? 0 : RENAME_NOREPLACE) !=
      0) {
    fail("cannot replace " + target_.string());
    return status_;
  }
  committed_ = true;
  // The rename is done; a failed directory flush only weakens durability.
  if (dirFd_ != AT_FDCWD) {
    ::fsync(dirFd_);
    return status_;
  }
  const auto dir = target_.has_parent_path() ? target_.parent_path() : std::filesystem::path(".");
  const Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) ::fsync(dirFd.get());
  return status_;
}

Status writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  AtomicFileWriter writer(target, mode);
  (void)writer.write(bytes);  // a failure stays in the writer and is what commit answers
  return writer.commit();
}

}  // namespace vexari::platform
