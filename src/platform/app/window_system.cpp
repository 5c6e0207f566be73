/*
 * Keeps the process-wide window system in a slot that is never destroyed and is filled with the
 * headless model on first use. The desktop form is loaded from a shared module through its
 * exported C entry function.
 */
#include "platform/app/window_system.h"

#include "platform/app/headless_window_system.h"
#include "platform/app/native_view.h"
#include "platform/base/no_destructor.h"
#include "platform/foundation/shared_module.h"

namespace vexari::platform {
namespace {

std::unique_ptr<WindowSystem>& slot() {
  static NoDestructor<std::unique_ptr<WindowSystem>> system;  // lives as long as the process
  return *system;
}

}  // namespace

WindowSystem& WindowSystem::current() {
  auto& system = slot();
  // Because the slot is filled lazily, a call before install gets the headless model.
  if (!system) system = std::make_unique<HeadlessWindowSystem>();
  return *system;
}

void WindowSystem::install(std::unique_ptr<WindowSystem> system) {
  slot() = std::move(system);
}

std::vector<std::filesystem::path> WindowSystem::desktopModuleCandidates() {
  return SharedModule::candidates(kDesktopModuleName);
}

Result<std::unique_ptr<WindowSystem>> WindowSystem::loadDesktop() {
  Result<void*> entry = SharedModule::openEntry(kDesktopModuleName, kDesktopModuleEntry, "the desktop module");
  if (!entry) return entry.status();
  Status status;
  // The entry hands back an owned raw pointer, or nullptr with the reason written into status.
  std::unique_ptr<WindowSystem> system(reinterpret_cast<DesktopEntry>(*entry)(&status));
  // A null system with an OK status still fails, with a generic unavailable reason.
  if (!system) return status.ok() ? Status::unavailable("the desktop module made no window system") : status;
  return system;
}

std::shared_ptr<ViewSurface> WindowSystem::makeSurface(Size size) {
  // This default is the headless surface, which keeps the tree at the given size.
  return std::make_shared<HeadlessViewSurface>(size);
}

}  // namespace vexari::platform
