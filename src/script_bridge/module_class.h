// Class registration: the module classes a process has, each registered once before `main`
// by VEXARI_EXPORT_MODULE in its module's source, in registration order.
//
// Threads: registerModuleClass and registeredModuleClasses are safe from any thread, static
// initialisation included.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/threads/dispatch_queue.h"
#include "script_bridge/method_descriptor.h"

namespace vexari::script_bridge {

class NativeModule;

// A module class as the registry knows it.
struct ModuleClass {
  std::string className;
  std::string (*moduleName)() = nullptr;
  bool (*requiresMainQueueSetup)() = nullptr;
  std::vector<MethodDescriptor> (*exportedMethods)() = nullptr;
  std::unique_ptr<NativeModule> (*create)() = nullptr;

  // The name scripts see: moduleName(), or the class name when that is empty.
  std::string scriptName() const;
};

// The ModuleClass of the NativeModule subclass M, which has the class-level members that
// native_module.h lists.
template <class M>
ModuleClass moduleClassOf(std::string className) {
  return ModuleClass{std::move(className), &M::moduleName, &M::requiresMainQueueSetup, &M::exportedMethods,
                     []() -> std::unique_ptr<NativeModule> { return std::make_unique<M>(); }};
}

void registerModuleClass(ModuleClass cls);

// A snapshot of the registered module classes, in registration order.
std::vector<ModuleClass> registeredModuleClasses();

// Registers M once per process, however many times it is constructed.
template <class M>
struct ModuleRegistration {
  explicit ModuleRegistration(const char* className) {
    static platform::OnceToken token;
    std::call_once(token, [className] { registerModuleClass(moduleClassOf<M>(className)); });
  }
};

}  // namespace vexari::script_bridge

// Registers a module class from a static initializer, before `main`. Use once, at namespace
// scope in the module's .cpp (which must be linked as an object, not from an archive).
#define VEXARI_EXPORT_MODULE(Class) \
  static const ::vexari::script_bridge::ModuleRegistration<Class> vexariModuleRegistration_##Class{#Class};
