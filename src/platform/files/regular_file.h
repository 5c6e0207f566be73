// Opening files whose path someone else may have planted something at. A named pipe makes a
// plain open() wait forever for a writer, a directory or a device reads as nonsense, and a
// symlink leads elsewhere; these calls open without blocking and without following a symlink
// in the last component, then answer only for a regular file.
//
// Stateless, safe from any thread.
#pragma once

#include <sys/stat.h>

#include <unistd.h>

#include <cstddef>
#include <string>

#include "platform/base/fd.h"
#include "platform/base/status.h"

namespace vexari::platform {

// "a directory", "a named pipe", "a symbolic link", ... for the file type in `mode`.
const char* fileKindName(mode_t mode);

// A regular file opened read-only, and its status.
struct RegularFile {
  Fd fd;
  struct stat status {};
};

// Opens `name` (relative to the open directory `dirFd`, or to the working directory when
// `dirFd` is AT_FDCWD) read-only and close-on-exec, when it is a regular file. Otherwise the
// failure says what is there instead ("it is a named pipe", "cannot open it: No such file or
// directory"; kNotFound when nothing is), and `found`, when given, gets the type of what was
// found (0 when nothing could be opened or examined).
Result<RegularFile> openRegularFile(int dirFd, const char* name, mode_t* found = nullptr);

// The whole content of the regular file `name` (see openRegularFile), when it has at most
// `maxBytes` bytes (kTooLarge otherwise). `st`, when given, gets the file's status, or on
// failure the type of what was found.
Result<std::string> readRegularFile(int dirFd, const char* name, std::size_t maxBytes, struct stat* st = nullptr);

}  // namespace vexari::platform
