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
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/fd.h"

namespace vexari::platform {

// "a directory", "a named pipe", "a symbolic link", ... for the file type in `mode`.
const char* fileKindName(mode_t mode);

// Opens `name` (relative to the open directory `dirFd`, or to the working directory when
// `dirFd` is AT_FDCWD) read-only and close-on-exec. Answers the descriptor when it is a
// regular file, its status in `st`. Otherwise -1 and, when given, `why` says what is there
// instead ("it is a named pipe", "cannot open it: No such file or directory") and `st`
// holds the type of what was found (st_mode 0 when nothing could be opened or examined).
int openRegularFile(int dirFd, const char* name, struct stat* st, std::string* why = nullptr);

// The whole content of the regular file `name` (see openRegularFile), when it has at most
// `maxBytes` bytes. Nothing otherwise, with the reason in `why`.
std::optional<std::string> readRegularFile(int dirFd, const char* name, std::size_t maxBytes,
                                           std::string* why = nullptr, struct stat* st = nullptr);

// The path in the environment variable `name` when it is absolute; unset, empty and relative
// values are not usable (a relative one would depend on the working directory).
std::optional<std::filesystem::path> absolutePathFromEnvironment(const char* name);

}  // namespace vexari::platform
