#include "platform/app/window_system.h"

#include <dlfcn.h>
#include <unistd.h>

#include <system_error>

#include "platform/app/headless_window_system.h"
#include "platform/base/no_destructor.h"

namespace vexari::platform {
namespace {

std::unique_ptr<WindowSystem>& slot() {
  static NoDestructor<std::unique_ptr<WindowSystem>> system;  // lives as long as the process
  return *system;
}

std::filesystem::path executableDirectory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

WindowSystem& WindowSystem::current() {
  auto& system = slot();
  if (!system) system = std::make_unique<HeadlessWindowSystem>();
  return *system;
}

void WindowSystem::install(std::unique_ptr<WindowSystem> system) {
  slot() = std::move(system);
}

std::vector<std::filesystem::path> WindowSystem::desktopModuleCandidates() {
  std::vector<std::filesystem::path> candidates;
  const std::filesystem::path dir = executableDirectory();
  if (!dir.empty()) {
    candidates.push_back(dir / kDesktopModuleName);
    candidates.push_back(dir.parent_path() / VEXARI_INSTALL_MODULEDIR / kDesktopModuleName);
  }
  candidates.push_back(std::filesystem::path(VEXARI_INSTALL_FULL_MODULEDIR) / kDesktopModuleName);
  return candidates;
}

Result<std::unique_ptr<WindowSystem>> WindowSystem::loadDesktop() {
  std::string tried;
  for (const auto& path : desktopModuleCandidates()) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      tried += (tried.empty() ? "" : ", ") + path.string();
      continue;
    }
    // Kept open for the life of the process: its code runs until the process ends.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Status::unavailable("cannot open the desktop module: " + std::string(::dlerror()));
    auto entry = reinterpret_cast<DesktopEntry>(::dlsym(handle, kDesktopModuleEntry));
    if (entry == nullptr) return Status::unavailable(path.string() + " is not the desktop module (no entry point)");
    std::string why;
    std::unique_ptr<WindowSystem> system(entry(&why));
    if (!system) return Status::unavailable(why);
    return system;
  }
  return Status::notFound("the desktop module " + std::string(kDesktopModuleName) + " is not installed (looked at " +
                          tried + ")");
}

}  // namespace vexari::platform
