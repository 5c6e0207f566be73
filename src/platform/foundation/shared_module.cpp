/*
 * Builds the ordered list of places where one of the app's modules may be found, opens the first
 * that exists, and looks up one entry point in it. candidates is the single source of that order,
 * and openEntry walks it.
 */
#include "platform/foundation/shared_module.h"

#include <dlfcn.h>

#include <system_error>

namespace vexari::platform {
namespace {

// Returns an empty path when /proc/self/exe cannot be read, so candidates then skips both paths
// relative to the executable.
std::filesystem::path executableDirectory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

std::vector<std::filesystem::path> SharedModule::candidates(const std::string& fileName) {
  std::vector<std::filesystem::path> candidates;
  const std::filesystem::path dir = executableDirectory();
  if (!dir.empty()) {
    candidates.push_back(dir / fileName);
    // Taking the parent of the executable's directory turns <prefix>/bin into <prefix>.
    candidates.push_back(dir.parent_path() / VEXARI_INSTALL_MODULEDIR / fileName);
  }
  candidates.push_back(std::filesystem::path(VEXARI_INSTALL_FULL_MODULEDIR) / fileName);
  return candidates;
}

Result<void*> SharedModule::openEntry(const std::string& fileName, const char* entry, const std::string& what) {
  std::string tried;
  for (const auto& path : candidates(fileName)) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      tried += (tried.empty() ? "" : ", ") + path.string();
      continue;
    }
    // RTLD_NOW resolves all symbols at open, so a missing dependency fails here, not later in a
    // call. The handle is never closed.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The search stops at the first existing file, even if it fails, and later candidates are not
    // tried.
    if (handle == nullptr) return Status::unavailable("cannot open " + what + ": " + std::string(::dlerror()));
    void* function = ::dlsym(handle, entry);
    if (function == nullptr) return Status::unavailable(path.string() + " is not " + what + " (no entry point)");
    return function;
  }
  // tried lists only the paths where no regular file was found.
  return Status::notFound(what + " " + fileName + " is not installed (looked at " + tried + ")");
}

}  // namespace vexari::platform
