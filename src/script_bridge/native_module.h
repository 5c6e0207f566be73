// The native-module contract: what a native module hands the script runtime and what the
// runtime hands back to it.
//
// A module is a class deriving from NativeModule with these class-level members:
//   static std::string moduleName();          // "" : scripts see the class name
//   static bool requiresMainQueueSetup();     // true: the instance is made on the main thread
//   static std::vector<MethodDescriptor> exportedMethods();
// and it registers itself before `main` with VEXARI_EXPORT_MODULE(ClassName) in its .cpp.
// Its methods are exported with exportMethod (method_descriptor.h) and answer through the
// completion handles (completion.h); registration is in module_class.h. This header brings
// in all three, so a module's source includes only it.
//
// Threads: methods run on the module's method queue, one at a time in call order when the
// queue is serial.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/mutex.h"
#include "platform/threads/dispatch_queue.h"
#include "script_bridge/completion.h"
#include "script_bridge/method_descriptor.h"
#include "script_bridge/module_class.h"
#include "script_bridge/value.h"

namespace vexari::script_bridge {

class NativeModule {
 public:
  virtual ~NativeModule() = default;

  // The queue the module's methods run on. nullptr (the default): the runtime makes a serial
  // queue of the module's own, named after it. scriptThreadQueue(): the methods run on the
  // script engine's thread, right after the script's calls are read and before the engine
  // goes on (for modules that keep engine-thread state, such as timers; keep them short).
  virtual std::shared_ptr<platform::DispatchQueue> methodQueue() { return nullptr; }

  // The marker queue for methods that run on the script engine's thread (see methodQueue).
  // Calls the runtime gathers for it run on that thread when the runtime hands its calls
  // over; a task given to it directly runs on a serial queue of its own.
  static const std::shared_ptr<platform::DispatchQueue>& scriptThreadQueue() {
    static const std::shared_ptr<platform::DispatchQueue> queue =
        platform::DispatchQueue::create("com.vexari.script-thread");
    return queue;
  }

  // Constants that scripts read as read-only properties of the module.
  virtual Value constantsToExport() { return Value::object(); }

  // The runtime's native-to-script event channel: sends `body` to every script listener of
  // the event `name` (DeviceEventEmitter.addListener(name, fn), or a NativeEventEmitter made
  // on this module), in the order the events were sent. Safe from any thread; an event sent
  // before a runtime connected the module, or after it stopped, goes nowhere.
  void sendEventWithName(const std::string& name, Value body) {
    EventSink sink;
    {
      platform::MutexLock lock(sinkMu_);
      sink = sink_;
    }
    if (sink) sink(name, std::move(body));
  }

  // Where sendEventWithName delivers: set by the script runtime that owns the module.
  using EventSink = std::function<void(const std::string& name, Value body)>;
  void setEventSink(EventSink sink) {
    platform::MutexLock lock(sinkMu_);
    sink_ = std::move(sink);
  }

  // The runtime's call channel into script modules: calls `method` of the script module
  // `module` that the bundle registered with the bridge (for example "RCTEventEmitter"
  // "receiveEvent" with [tag, "topLayout", body], or "JSTimers" "callTimers") with the
  // elements of the list `args`, on the engine thread, after every call and event this module
  // sent before. Safe from any thread; a call made before a runtime connected the module, or
  // after it stopped, goes nowhere, and so does one whose script module does not exist.
  void callScriptModule(const std::string& module, const std::string& method, Value args) {
    ScriptCaller caller;
    {
      platform::MutexLock lock(sinkMu_);
      caller = caller_;
    }
    if (caller) caller(module, method, std::move(args));
  }

  // Where callScriptModule delivers: set by the script runtime that owns the module.
  using ScriptCaller = std::function<void(const std::string& module, const std::string& method, Value args)>;
  void setScriptCaller(ScriptCaller caller) {
    platform::MutexLock lock(sinkMu_);
    caller_ = std::move(caller);
  }

  // Called on the module's method queue once the calls that one batch of script calls made
  // to this module have run (a script flush of its call queue), so a module that gathers
  // changes (the UI manager) can apply them together. Not called for a batch that made no
  // call to the module.
  virtual void batchDidComplete() {}

 private:
  platform::Mutex sinkMu_;
  EventSink sink_ VEXARI_GUARDED_BY(sinkMu_);
  ScriptCaller caller_ VEXARI_GUARDED_BY(sinkMu_);
};

}  // namespace vexari::script_bridge
