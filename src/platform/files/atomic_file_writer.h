// Replacing a file so that readers see the old content or the new, never none and never a
// part: write a temporary file beside the target, fsync it, rename it over the target, fsync
// the directory. If anything fails before the rename, the target is untouched and the
// temporary file is removed. The rename goes through Env::renameAt, so a test can look at
// the target while its replacement is complete beside it but not yet in place.
//
// An AtomicFileWriter is used by one thread at a time.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/fd.h"
#include "platform/base/status.h"

namespace vexari::platform {

class AtomicFileWriter {
 public:
  // Creates the temporary file in the target's directory with permissions `mode` (applied
  // with fchmod, so the umask does not widen or narrow them). Check status() afterwards.
  AtomicFileWriter(std::filesystem::path target, mode_t mode);
  // The same for the entry `name` of the open directory `dirFd` (borrowed; it must stay open
  // until the writer is gone). Every step works relative to that descriptor and the
  // temporary file is opened with O_NOFOLLOW, so renaming or replacing the directory's path
  // meanwhile cannot redirect the write.
  AtomicFileWriter(int dirFd, std::string name, mode_t mode);
  ~AtomicFileWriter();  // removes the temporary file unless commit() succeeded
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // OK until a step fails; then the first failure (its errorNumber() is the errno).
  const Status& status() const { return status_; }

  Status write(std::string_view bytes);
  // fsync, rename over the target, fsync the directory. With `replaceExisting` false an
  // existing target is kept and the commit fails with kAlreadyExists.
  Status commit(bool replaceExisting = true);

 private:
  void fail(const std::string& what);

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int dirFd_ = AT_FDCWD;  // paths are relative to it; AT_FDCWD for the path form
  Fd fd_;
  bool committed_ = false;
  Status status_;
};

// The whole replacement in one call.
Status writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

}  // namespace vexari::platform
