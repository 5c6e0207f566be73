// The script runtime's insides, shared by its own sources and by nothing else: the job queue
// that feeds the engine thread (ScriptRuntime::Core) and the engine thread's state (Engine),
// with the few engine helpers they all use.
//
// Threads: Core's members are safe from any thread; Engine lives on the engine thread's stack
// and is used only there.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/base/mutex.h"
#include "runtime/bridge/bridge_context.h"
#include "runtime/bridge/react_bridge.h"
#include "runtime/bundle_loader.h"
#include "runtime/js_values.h"
#include "runtime/script_runtime.h"
#include "script_bridge/module_registry.h"

namespace vexari::runtime {

using Clock = std::chrono::steady_clock;

struct Engine;
using Job = std::function<void(Engine&)>;

// A job and whether it settles (or releases) a pending script function: such jobs, when
// several are queued in a row, run inside one entry into the engine.
struct QueuedJob {
  Job run;
  bool settlement = false;
};

// Shared between the ScriptRuntime, the engine thread and the completions that native
// modules hold (through weak pointers). Guards the job queue; the engine state itself lives
// on the engine thread's stack.
struct ScriptRuntime::Core : std::enable_shared_from_this<ScriptRuntime::Core> {
  std::shared_ptr<const script_bridge::ModuleRegistry> registry;
  script_bridge::Value launchOptions;
  std::shared_ptr<BridgeContext> context;

  platform::Mutex mu;
  platform::CondVar cv;
  std::deque<QueuedJob> jobs VEXARI_GUARDED_BY(mu);
  bool stopping VEXARI_GUARDED_BY(mu) = false;
  bool engineWaiting VEXARI_GUARDED_BY(mu) = false;  // the engine thread sleeps on `cv`
  std::atomic<bool> jobsQueued{false};               // `jobs` is not empty; read without `mu` while spinning
  std::atomic<bool> stopRequested{false};            // `stopping`, for the engine thread between jobs
  std::thread thread;
  BundleLoader bundles;

  // Queues `job` for the engine thread; answers false once the runtime is stopping.
  // Only a sleeping engine thread is woken: while it runs jobs or spins for an expected
  // completion it sees the job without a system call.
  bool post(Job job, bool settlement = false) {
    bool wake;
    {
      platform::MutexLock lock(mu);
      if (stopping) return false;
      jobs.push_back(QueuedJob{std::move(job), settlement});
      jobsQueued.store(true, std::memory_order_release);
      wake = engineWaiting;
    }
    if (wake) cv.notifyOne();
    return true;
  }

  static void postTo(const std::weak_ptr<Core>& weak, Job job, bool settlement = false) {
    if (auto core = weak.lock()) core->post(std::move(job), settlement);
  }

  // Queues the event `name` with `body` for the scripts' listeners (the prelude's emit hook).
  static void emitTo(const std::weak_ptr<Core>& weak, std::string name, script_bridge::Value body);
  // Queues a call of a script module's method (see Engine::callScriptModule).
  static void callScriptModuleOf(const std::weak_ptr<Core>& weak, std::string module, std::string method,
                                 script_bridge::Value args);

  // The engine thread: runs the jobs until the runtime stops.
  void run();
};

// Engine-thread state: the context, the prelude's hooks, the script functions waiting for
// native completions, and the timers. Made on the engine thread, which it then belongs to:
// the constructor makes the context with the native object and runs the prelude; the
// destructor lets go of every script function still held and of the context.
struct Engine {
  Engine(ScriptRuntime::Core& c, std::weak_ptr<ScriptRuntime::Core> w);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  ScriptRuntime::Core& core;
  std::weak_ptr<ScriptRuntime::Core> weakCore;
  JSGlobalContextRef ctx = nullptr;
  JSObjectRef objectKeys = nullptr;       // protected
  JSObjectRef objectPrototype = nullptr;  // protected
  JSObjectRef hooks = nullptr;            // protected: fireTimer, emit, runApplication
  JSClassRef nativeClass = nullptr;

  struct Pending {
    JSObjectRef first;   // resolve, or the callback
    JSObjectRef second;  // reject, or nullptr
  };
  std::uint64_t nextPending = 1;
  std::unordered_map<std::uint64_t, Pending> pending;

  std::multimap<Clock::time_point, double> timers;  // deadline -> timer id

  // A script function was handed to native code or settled since the engine last woke: more
  // completions are likely to follow at once.
  bool bridgeActive = false;

  // Native calls made by the running job, handed to their queues when the job is done: a
  // script that makes many calls at once (Promise.all) costs one hand-over per queue.
  script_bridge::ModuleRegistry::Batch calls;

  // React Native's bridge, once a bundle set it up (declared after `calls`, which it uses).
  ReactBridge bridge{*this};
  // When idle time is next offered to a React Native bundle that asked for it.
  Clock::time_point nextIdleOffer{};

  ValueConverter converter() { return ValueConverter(ctx, objectKeys, objectPrototype); }

  void protect(JSObjectRef o) {
    if (o) JSValueProtect(ctx, o);
  }
  void unprotect(JSObjectRef o) {
    if (o) JSValueUnprotect(ctx, o);
  }

  // Keeps the script functions that wait for one native completion; answers the entry's id.
  std::uint64_t hold(JSObjectRef first, JSObjectRef second);
  // Takes a pending entry out of the table; the caller releases it when done.
  std::optional<Pending> take(std::uint64_t id);
  void release(const Pending& p);

  // The native side of pending entry `id`: a settlement posts back to this thread and
  // settles the script's callback or promise; dropped unsettled, it posts the release of the
  // script functions (a promise then stays pending in the script).
  std::shared_ptr<script_bridge::Completion> completion(std::uint64_t id);

  // Calls a script function; an exception it throws is reported, not propagated.
  void call(JSObjectRef fn, std::size_t argc, const JSValueRef* argv);
  // Calls one of the prelude's hooks by name, when the prelude made it.
  void callHook(const char* name, std::size_t argc, const JSValueRef* argv);
  void evaluate(const std::string& source, const std::string& sourceURL);
  void settle(std::uint64_t id, const script_bridge::Settlement& s);
  void runApplication(const std::string& appKey, const script_bridge::Value& initialProps);
  // After a script ran: takes up React Native's bridge if the script set it up.
  void afterScript();
  // Calls a script module's method with the elements of `args`: through React Native's bridge
  // when the bundle set it up; otherwise only RCTDeviceEventEmitter.emit(name, body) has a
  // meaning, the prelude's event channel.
  void callScriptModule(const std::string& module, const std::string& method, const script_bridge::Value& args);
  void fireDueTimers();
  // The earliest time a timer (of either kind) or an idle offer is due, if any.
  std::optional<Clock::time_point> nextWake() const;
};

JSValueRef getProperty(JSContextRef ctx, JSObjectRef obj, const char* name);
void setProperty(JSContextRef ctx, JSObjectRef obj, const char* name, JSValueRef value,
                 JSPropertyAttributes attributes = kJSPropertyAttributeNone);

// Writes "<kind>: <error>" to the system log, with " (at <source>:<line>)" when the error
// knows where it came from.
void reportError(JSContextRef ctx, const std::string& kind, JSValueRef error);

}  // namespace vexari::runtime
