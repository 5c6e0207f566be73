/*
 * Keeps the process-wide list of module classes: registerModuleClass appends under a mutex, and
 * registeredModuleClasses copies the whole list out under it.
 */
#include "script_bridge/module_class.h"

#include "platform/base/no_destructor.h"

namespace vexari::script_bridge {
namespace {

struct ClassList {
  std::mutex mu;
  std::vector<ModuleClass> classes;
};

// Filled from static initialisers, in whatever order they run; never destroyed.
ClassList& classList() {
  // NoDestructor keeps the list alive through static destruction, and the function-local static
  // builds it on first use, whichever initialiser comes first.
  static platform::NoDestructor<ClassList> list;
  return *list;
}

}  // namespace

std::string ModuleClass::scriptName() const {
  std::string name = moduleName ? moduleName() : std::string();
  return name.empty() ? className : name;
}

void registerModuleClass(ModuleClass cls) {
  auto& list = classList();
  std::lock_guard lock(list.mu);
  list.classes.push_back(std::move(cls));
}

std::vector<ModuleClass> registeredModuleClasses() {
  auto& list = classList();
  std::lock_guard lock(list.mu);
  return list.classes;
}

}  // namespace vexari::script_bridge
