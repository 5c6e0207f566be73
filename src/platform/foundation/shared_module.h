// SharedModule: one of the app's own shared objects that it opens with dlopen only when it is
// first needed, so that a start which never needs it never loads it or the libraries it pulls
// in (the desktop module with GTK and GStreamer, the player module with libavformat).
//
// A module is looked for, in order: beside the executable (the build tree, where modules are
// built), then <prefix>/libexec/vexari/ relative to the executable's <prefix>/bin/ (an
// installed copy, wherever it was installed), then the configured installation path. The
// installation rules put every module in <libexecdir>/vexari/: not under lib/, as a module
// is the app's own and no library for the dynamic loader's paths (a package holding a
// shared object under lib/ must also run ldconfig).
//
// Threads: any; dlopen and dlsym are thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/status.h"

namespace vexari::platform {

class SharedModule {
 public:
  // Where openEntry looks for the module named `fileName`, in order.
  static std::vector<std::filesystem::path> candidates(const std::string& fileName);
  // Opens the first candidate that exists (kept open for the life of the process: its code
  // runs until the process ends) and answers the address of its C function `entry`. Fails,
  // saying why, when no candidate exists, the first that exists cannot be opened, or it has
  // no such entry. `what` names the module in those messages ("the desktop module").
  static Result<void*> openEntry(const std::string& fileName, const char* entry, const std::string& what);
};

}  // namespace vexari::platform
