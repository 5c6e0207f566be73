// The module registry. Class level: the list of module classes that registered themselves
// before `main` (see VEXARI_EXPORT_MODULE). Instance level: one instance of each module with
// its method queue and constants, method lookup by script name, and invocation on the
// module's queue.
//
// Threads: moduleClasses is safe from any thread, static initialisation included. A
// ModuleRegistry is built on any thread but, for modules that require main-queue set-up,
// waits for the main thread to make them; built on the main thread, it makes them at once.
// After construction it is immutable, and invoke() is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "platform/threads/dispatch_queue.h"
#include "script_bridge/native_module.h"

namespace vexari::script_bridge {

class ModuleRegistry {
 public:
  // A snapshot of the registered module classes, in registration order.
  static std::vector<ModuleClass> moduleClasses();

  struct Module {
    std::string name;  // script-visible
    std::string className;
    std::shared_ptr<NativeModule> instance;
    std::shared_ptr<platform::DispatchQueue> queue;
    std::vector<MethodDescriptor> methods;
    Value constants;

    const MethodDescriptor* method(std::string_view jsName) const;
  };

  // Makes one instance of each class (by default, of every registered class). `prepare`, when
  // given, sees each instance right after it is made and before its queue and constants are
  // read, on the thread that made it (the runtime hands modules what they need from it).
  ModuleRegistry();
  explicit ModuleRegistry(const std::vector<ModuleClass>& classes,
                          const std::function<void(NativeModule&)>& prepare = nullptr);

  const std::vector<Module>& modules() const { return modules_; }
  const Module* module(std::string_view name) const;

  // Calls gathered for their modules' queues and handed over together: flush() gives each
  // queue one task that runs its calls one after the other, in the order they were made, so
  // many calls made at once cost one hand-over per queue instead of one each. Used by one
  // thread at a time; destroying a batch flushes it.
  class Batch {
   public:
    Batch() = default;
    ~Batch() { flush(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Hands each queue its calls; calls for NativeModule::scriptThreadQueue() run here, on
    // the calling thread, first.
    void flush();
    bool empty() const { return queued_.empty(); }
    // Adds a task for `queue`, to run after the calls gathered for it so far.
    void add(const std::shared_ptr<platform::DispatchQueue>& queue, platform::Task task);

   private:
    std::vector<std::pair<std::shared_ptr<platform::DispatchQueue>, std::vector<platform::Task>>> queued_;
  };

  // Checks the call against the method's descriptor and queues it on the module's queue, or
  // adds it to `batch` for that queue when one is given. Answers "" when queued; otherwise a
  // message for the caller (unknown module or method, wrong number of arguments, a wrongly
  // typed argument, a missing callback or promise), and the method does not run.
  std::string invoke(std::string_view module, std::string_view method, Invocation invocation,
                     Batch* batch = nullptr) const;
  // The same for a module and method already looked up.
  std::string invoke(const Module& module, const MethodDescriptor& method, Invocation invocation,
                     Batch* batch = nullptr) const;

  // Checks the call as invoke() does and, when it fits, prepares its arguments (a method that
  // accepts any arguments gets exactly its count). Answers "" or the caller's message.
  static std::string check(const Module& module, const MethodDescriptor& method, Invocation& invocation);

  // Runs a synchronous method (MethodDescriptor::isSync) at once on the calling thread and
  // answers its value, or the caller's message when the call does not fit or the method is not
  // synchronous.
  static platform::Result<Value> invokeSync(const Module& module, const MethodDescriptor& method,
                                            Invocation invocation);

 private:
  std::vector<Module> modules_;
};

}  // namespace vexari::script_bridge
