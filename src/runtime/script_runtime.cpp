#include "runtime/script_runtime.h"

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/system_log.h"
#include "platform/net/url_loading.h"
#include "platform/net/url_text.h"
#include "runtime/js_values.h"
#include "runtime/prelude_source.h"

// Exported by the engine library, declared outside its public headers: `function` is called
// with (promise, reason) for every rejection that has no handler when the microtask queue
// runs dry.
extern "C" JS_EXPORT void JSGlobalContextSetUnhandledRejectionCallback(JSGlobalContextRef ctx, JSObjectRef function,
                                                                       JSValueRef* exception);

namespace vexari::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using script_bridge::Value;

// How long the engine thread looks for an expected completion before it sleeps.
constexpr auto kSpinForCompletion = std::chrono::microseconds(50);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

struct Engine;
using Job = std::function<void(Engine&)>;

// A job and whether it settles (or releases) a pending script function: such jobs, when
// several are queued in a row, run inside one entry into the engine.
struct QueuedJob {
  Job run;
  bool settlement = false;
};

JSValueRef getProperty(JSContextRef ctx, JSObjectRef obj, const char* name) {
  JsString key(name);
  return JSObjectGetProperty(ctx, obj, key.get(), nullptr);
}

void setProperty(JSContextRef ctx, JSObjectRef obj, const char* name, JSValueRef value,
                 JSPropertyAttributes attributes = kJSPropertyAttributeNone) {
  JsString key(name);
  JSObjectSetProperty(ctx, obj, key.get(), value, attributes, nullptr);
}

// " (at <source>:<line>)" for an error object that knows where it came from.
std::string location(JSContextRef ctx, JSValueRef error) {
  if (!JSValueIsObject(ctx, error)) return {};
  JSObjectRef obj = JSValueToObject(ctx, error, nullptr);
  JSValueRef line = getProperty(ctx, obj, "line");
  JSValueRef source = getProperty(ctx, obj, "sourceURL");
  if (!JSValueIsNumber(ctx, line)) return {};
  // Any script may set `line` on what it throws: only a plausible line number is shown.
  const double number = JSValueToNumber(ctx, line, nullptr);
  if (!(number >= 0 && number <= 2147483647.0)) return {};
  std::string where = JSValueIsString(ctx, source) ? describe(ctx, source) : std::string("<script>");
  return " (at " + where + ":" + std::to_string(static_cast<long long>(number)) + ")";
}

void reportError(JSContextRef ctx, const std::string& kind, JSValueRef error) {
  platform::SystemLog::write(kind + ": " + describe(ctx, error) + location(ctx, error));
}

JSValueRef onUnhandledRejection(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                JSValueRef*) {
  if (argc >= 2) reportError(ctx, "unhandled promise rejection", argv[1]);
  return JSValueMakeUndefined(ctx);
}

}  // namespace

// Shared between the ScriptRuntime, the engine thread and the completions that native
// modules hold (through weak pointers). Guards the job queue; the engine state itself lives
// on the engine thread's stack.
struct ScriptRuntime::Core : std::enable_shared_from_this<ScriptRuntime::Core> {
  std::shared_ptr<const script_bridge::ModuleRegistry> registry;
  Value launchOptions;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<QueuedJob> jobs;
  bool stopping = false;
  bool engineWaiting = false;              // the engine thread sleeps on `cv`; guarded by `mu`
  std::atomic<bool> jobsQueued{false};     // `jobs` is not empty; read without `mu` while spinning
  std::atomic<bool> stopRequested{false};  // `stopping`, for the engine thread between jobs
  std::thread thread;
  std::shared_ptr<platform::DispatchQueue> loader = platform::DispatchQueue::create("com.vexari.runtime.loader");

  // Queues `job` for the engine thread; answers false once the runtime is stopping.
  // Only a sleeping engine thread is woken: while it runs jobs or spins for an expected
  // completion it sees the job without a system call.
  bool post(Job job, bool settlement = false) {
    bool wake;
    {
      std::lock_guard lock(mu);
      if (stopping) return false;
      jobs.push_back(QueuedJob{std::move(job), settlement});
      jobsQueued.store(true, std::memory_order_release);
      wake = engineWaiting;
    }
    if (wake) cv.notify_one();
    return true;
  }

  static void postTo(const std::weak_ptr<Core>& weak, Job job, bool settlement = false) {
    if (auto core = weak.lock()) core->post(std::move(job), settlement);
  }

  void run();
};

namespace {

// Engine-thread state: the context, the prelude's hooks, the script functions waiting for
// native completions, and the timers.
struct Engine {
  Engine(ScriptRuntime::Core& c, std::weak_ptr<ScriptRuntime::Core> w) : core(c), weakCore(std::move(w)) {}

  ScriptRuntime::Core& core;
  std::weak_ptr<ScriptRuntime::Core> weakCore;
  JSGlobalContextRef ctx = nullptr;
  JSObjectRef objectKeys = nullptr;       // protected
  JSObjectRef objectPrototype = nullptr;  // protected
  JSObjectRef hooks = nullptr;       // protected: fireTimer, emitURL, runApplication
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

  ValueConverter converter() { return ValueConverter(ctx, objectKeys, objectPrototype); }

  void protect(JSObjectRef o) {
    if (o) JSValueProtect(ctx, o);
  }
  void unprotect(JSObjectRef o) {
    if (o) JSValueUnprotect(ctx, o);
  }

  std::uint64_t hold(JSObjectRef first, JSObjectRef second) {
    bridgeActive = true;
    protect(first);
    protect(second);
    const std::uint64_t id = nextPending++;
    pending.emplace(id, Pending{first, second});
    return id;
  }

  // Takes a pending entry out of the table; the caller unprotects it when done.
  std::optional<Pending> take(std::uint64_t id) {
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    Pending p = it->second;
    pending.erase(it);
    return p;
  }

  void release(const Pending& p) {
    unprotect(p.first);
    unprotect(p.second);
  }

  // The native side of pending entry `id`: a settlement posts back to this thread and
  // settles the script's callback or promise; dropped unsettled, it posts the release of the
  // script functions (a promise then stays pending in the script).
  std::shared_ptr<script_bridge::Completion> completion(std::uint64_t id) {
    auto weak = weakCore;
    return std::make_shared<script_bridge::Completion>(
        [weak, id](script_bridge::Settlement s) {
          ScriptRuntime::Core::postTo(
              weak, [id, s = std::move(s)](Engine& en) { en.settle(id, s); }, true);
        },
        [weak, id] {
          ScriptRuntime::Core::postTo(
              weak,
              [id](Engine& en) {
                if (auto p = en.take(id)) en.release(*p);
              },
              true);
        });
  }

  // Calls a script function; an exception it throws is reported, not propagated.
  void call(JSObjectRef fn, std::size_t argc, const JSValueRef* argv) {
    JSValueRef exception = nullptr;
    JSObjectCallAsFunction(ctx, fn, nullptr, argc, argv, &exception);
    if (exception) reportError(ctx, "uncaught JavaScript error", exception);
  }

  void callHook(const char* name, std::size_t argc, const JSValueRef* argv) {
    JSValueRef fn = getProperty(ctx, hooks, name);
    if (JSValueIsObject(ctx, fn)) call(JSValueToObject(ctx, fn, nullptr), argc, argv);
  }

  void evaluate(const std::string& source, const std::string& sourceURL) {
    JsString script(source);
    JsString url(sourceURL);
    JSValueRef exception = nullptr;
    JSEvaluateScript(ctx, script.get(), nullptr, url.get(), 1, &exception);
    if (exception) reportError(ctx, "uncaught JavaScript error", exception);
  }

  void settle(std::uint64_t id, const script_bridge::Settlement& s) {
    auto p = take(id);
    if (!p) return;
    if (s.kind == script_bridge::Settlement::Kind::Callback) {
      // The callback gets the list's elements as its arguments.
      std::vector<JSValueRef> argv;
      JSObjectRef args = JSValueToObject(ctx, converter().toJS(s.value), nullptr);  // keeps them reachable
      const std::size_t n = s.value.size();
      for (std::size_t i = 0; i < n; ++i) argv.push_back(JSObjectGetPropertyAtIndex(ctx, args, i, nullptr));
      call(p->first, argv.size(), argv.data());
    } else if (s.kind == script_bridge::Settlement::Kind::Reject) {
      JsString message(s.message);
      JSValueRef messageValue = JSValueMakeString(ctx, message.get());
      JSObjectRef error = JSObjectMakeError(ctx, 1, &messageValue, nullptr);
      ValueConverter conv = converter();
      JsString code(s.code);
      JsString domain(s.error.domain);
      setProperty(ctx, error, "code", JSValueMakeString(ctx, code.get()));
      setProperty(ctx, error, "domain", JSValueMakeString(ctx, domain.get()));
      setProperty(ctx, error, "nativeCode", JSValueMakeNumber(ctx, static_cast<double>(s.error.code)));
      setProperty(ctx, error, "userInfo", conv.toJS(s.error.userInfo));
      JSValueRef arg = error;
      call(p->second, 1, &arg);
    } else {
      JSValueRef arg = converter().toJS(s.value);
      call(p->first, 1, &arg);
    }
    release(*p);
  }

  void runApplication(const std::string& appKey, const Value& initialProps) {
    JsString key(appKey);
    JSValueRef parameters = converter().toJS(Value{{"rootTag", 1}, {"initialProps", initialProps}});
    JSValueRef args[] = {JSValueMakeString(ctx, key.get()), parameters};
    callHook("runApplication", 2, args);
  }

  void fireDueTimers() {
    const auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      const double id = timers.begin()->second;
      timers.erase(timers.begin());
      JSValueRef arg = JSValueMakeNumber(ctx, id);
      callHook("fireTimer", 1, &arg);
    }
  }
};

Engine* engineOf(JSObjectRef thisObject) { return static_cast<Engine*>(JSObjectGetPrivate(thisObject)); }

JSValueRef throwTypeError(JSContextRef ctx, JSValueRef* exception, const std::string& message) {
  JsString text(message);
  JSValueRef arg = JSValueMakeString(ctx, text.get());
  JSObjectRef error = JSObjectMakeError(ctx, 1, &arg, nullptr);
  // Make it a TypeError: same message, TypeError's prototype.
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  JSValueRef typeError = getProperty(ctx, global, "TypeError");
  if (JSValueIsObject(ctx, typeError)) {
    JSValueRef proto = getProperty(ctx, JSValueToObject(ctx, typeError, nullptr), "prototype");
    JSObjectSetPrototype(ctx, error, proto);
  }
  *exception = error;
  return JSValueMakeUndefined(ctx);
}

// Reads (moduleName, methodName, argsArray) and converts the arguments. Throws a TypeError
// into the script when something cannot cross.
bool readCall(Engine& e, JSContextRef ctx, size_t argc, const JSValueRef argv[], std::string& module,
              std::string& method, std::vector<Value>& args, JSValueRef* exception) {
  if (argc < 3) {
    throwTypeError(ctx, exception, "internal call with too few arguments");
    return false;
  }
  module = describe(ctx, argv[0]);
  method = describe(ctx, argv[1]);
  std::string error;
  auto list = e.converter().toValue(argv[2], &error);
  if (!list || !list->is_array()) {
    // Find which argument failed, for a message that names it.
    JSObjectRef array = JSValueToObject(ctx, argv[2], nullptr);
    const double n = array ? JSValueToNumber(ctx, getProperty(ctx, array, "length"), nullptr) : 0;
    for (unsigned i = 0; array && i < static_cast<unsigned>(n); ++i) {
      std::string why;
      if (!e.converter().toValue(JSObjectGetPropertyAtIndex(ctx, array, i, nullptr), &why)) {
        throwTypeError(ctx, exception, module + "." + method + ": argument " + std::to_string(i + 1) + " is " + why);
        return false;
      }
    }
    throwTypeError(ctx, exception, module + "." + method + ": its arguments cannot be passed to native code: " + error);
    return false;
  }
  args = std::move(list->get_ref<Value::array_t&>());
  return true;
}

JSValueRef nativeLog(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[], JSValueRef*) {
  if (argc >= 1) platform::SystemLog::write(describe(ctx, argv[0]));
  return JSValueMakeUndefined(ctx);
}

JSValueRef nativeReportError(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                             JSValueRef*) {
  if (argc >= 1) reportError(ctx, "uncaught JavaScript error", argv[0]);
  return JSValueMakeUndefined(ctx);
}

JSValueRef nativeStartTimer(JSContextRef ctx, JSObjectRef, JSObjectRef self, size_t argc, const JSValueRef argv[],
                            JSValueRef*) {
  Engine* e = engineOf(self);
  if (e && argc >= 2) {
    const double id = JSValueToNumber(ctx, argv[0], nullptr);
    // The prelude hands over a delay already in [0, 2^31); anything else (NaN included)
    // counts as 0 here rather than reaching a conversion that is undefined out of range.
    const double ms = JSValueToNumber(ctx, argv[1], nullptr);
    const bool inRange = ms >= 0 && ms <= 2147483647.0;
    const auto delay = std::chrono::milliseconds(inRange ? static_cast<std::int64_t>(ms) : 0);
    e->timers.emplace(Clock::now() + delay, id);
  }
  return JSValueMakeUndefined(ctx);
}

JSValueRef nativeCall(JSContextRef ctx, JSObjectRef, JSObjectRef self, size_t argc, const JSValueRef argv[],
                      JSValueRef* exception) {
  Engine* e = engineOf(self);
  std::string module, method;
  std::vector<Value> args;
  if (!e || !readCall(*e, ctx, argc, argv, module, method, args, exception)) return JSValueMakeUndefined(ctx);
  const std::string refusal =
      e->core.registry->invoke(module, method, script_bridge::Invocation{std::move(args), {}, {}}, &e->calls);
  if (!refusal.empty()) return throwTypeError(ctx, exception, refusal);
  return JSValueMakeUndefined(ctx);
}

JSValueRef nativeCallWithCallback(JSContextRef ctx, JSObjectRef, JSObjectRef self, size_t argc,
                                  const JSValueRef argv[], JSValueRef* exception) {
  Engine* e = engineOf(self);
  std::string module, method;
  std::vector<Value> args;
  if (!e || argc < 4 || !readCall(*e, ctx, argc, argv, module, method, args, exception)) {
    return JSValueMakeUndefined(ctx);
  }
  JSObjectRef fn = JSValueToObject(ctx, argv[3], nullptr);
  script_bridge::Callback callback(e->completion(e->hold(fn, nullptr)));
  const std::string refusal =
      e->core.registry->invoke(module, method, script_bridge::Invocation{std::move(args), std::move(callback), {}}, &e->calls);
  if (!refusal.empty()) return throwTypeError(ctx, exception, refusal);
  return JSValueMakeUndefined(ctx);
}

JSValueRef nativeCallPromise(JSContextRef ctx, JSObjectRef, JSObjectRef self, size_t argc, const JSValueRef argv[],
                             JSValueRef* exception) {
  Engine* e = engineOf(self);
  std::string module, method;
  std::vector<Value> args;
  if (!e || !readCall(*e, ctx, argc, argv, module, method, args, exception)) return JSValueMakeUndefined(ctx);
  JSObjectRef resolve = nullptr;
  JSObjectRef reject = nullptr;
  JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &resolve, &reject, exception);
  if (promise == nullptr) return JSValueMakeUndefined(ctx);
  auto completion = e->completion(e->hold(resolve, reject));
  script_bridge::Promise handles{script_bridge::Resolve(completion), script_bridge::Reject(completion)};
  const std::string refusal =
      e->core.registry->invoke(module, method, script_bridge::Invocation{std::move(args), {}, std::move(handles)}, &e->calls);
  if (!refusal.empty()) return throwTypeError(ctx, exception, refusal);
  return promise;
}

const JSStaticFunction kNativeFunctions[] = {
    {"log", nativeLog, kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete},
    {"reportError", nativeReportError, kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete},
    {"startTimer", nativeStartTimer, kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete},
    {"call", nativeCall, kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete},
    {"callWithCallback", nativeCallWithCallback, kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete},
    {"callPromise", nativeCallPromise, kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete},
    {nullptr, nullptr, 0},
};

Value moduleConfig(const script_bridge::ModuleRegistry& registry) {
  Value config = Value::array();
  for (const auto& m : registry.modules()) {
    Value methods = Value::array();
    for (const auto& d : m.methods) {
      const char* form = d.form == script_bridge::MethodDescriptor::Form::Promise    ? "promise"
                         : d.form == script_bridge::MethodDescriptor::Form::Callback ? "callback"
                                                                              : "plain";
      methods.push_back(Value{{"name", d.jsName}, {"form", form}});
    }
    config.push_back(Value{{"name", m.name}, {"methods", methods}, {"constants", m.constants}});
  }
  return config;
}

// The settlements that the engine thread runs inside one engine call: the jobs at the front
// of `batch` that are settlements.
struct SettlementRun {
  Engine* engine;
  std::deque<QueuedJob>* batch;
  const std::atomic<bool>* stopRequested;
};
thread_local SettlementRun* tlSettlementRun = nullptr;

JSValueRef runSettlements(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
  SettlementRun* run = tlSettlementRun;
  if (run == nullptr) return JSValueMakeUndefined(ctx);
  auto& batch = *run->batch;
  while (!batch.empty() && batch.front().settlement && !run->stopRequested->load(std::memory_order_relaxed)) {
    Job job = std::move(batch.front().run);
    batch.pop_front();
    job(*run->engine);
  }
  return JSValueMakeUndefined(ctx);
}

}  // namespace

void ScriptRuntime::Core::run() {
  Engine e(*this, weak_from_this());
  e.ctx = JSGlobalContextCreate(nullptr);
  JsString contextName("vexari");
  JSGlobalContextSetName(e.ctx, contextName.get());
  JSObjectRef global = JSContextGetGlobalObject(e.ctx);

  JSValueRef objectCtor = getProperty(e.ctx, global, "Object");
  e.objectKeys = JSValueToObject(e.ctx, getProperty(e.ctx, JSValueToObject(e.ctx, objectCtor, nullptr), "keys"), nullptr);
  e.protect(e.objectKeys);
  e.objectPrototype =
      JSValueToObject(e.ctx, getProperty(e.ctx, JSValueToObject(e.ctx, objectCtor, nullptr), "prototype"), nullptr);
  e.protect(e.objectPrototype);

  JSObjectRef rejectionHandler = JSObjectMakeFunctionWithCallback(e.ctx, nullptr, onUnhandledRejection);
  JSGlobalContextSetUnhandledRejectionCallback(e.ctx, rejectionHandler, nullptr);

  JSClassDefinition def = kJSClassDefinitionEmpty;
  def.className = "VexariNative";
  def.staticFunctions = kNativeFunctions;
  e.nativeClass = JSClassCreate(&def);
  JSObjectRef native = JSObjectMake(e.ctx, e.nativeClass, &e);
  {
    ValueConverter conv = e.converter();
    setProperty(e.ctx, native, "moduleConfig", conv.toJS(moduleConfig(*registry)));
    Value initialURL = nullptr;
    if (launchOptions.is_object()) {
      auto it = launchOptions.find("url");
      if (it != launchOptions.end() && it->is_string()) initialURL = *it;
    }
    setProperty(e.ctx, native, "initialURL", conv.toJS(initialURL));
  }

  // The prelude evaluates to a function of (native, global) that answers the hooks.
  JsString prelude(kPreludeSource);
  JsString preludeURL("vexari-prelude.js");
  JSValueRef exception = nullptr;
  JSValueRef setup = JSEvaluateScript(e.ctx, prelude.get(), nullptr, preludeURL.get(), 1, &exception);
  if (setup && JSValueIsObject(e.ctx, setup)) {
    JSValueRef args[] = {native, global};
    JSValueRef hooks = JSObjectCallAsFunction(e.ctx, JSValueToObject(e.ctx, setup, nullptr), nullptr, 2, args, &exception);
    if (hooks && JSValueIsObject(e.ctx, hooks)) e.hooks = JSValueToObject(e.ctx, hooks, nullptr);
  }
  if (exception || e.hooks == nullptr) {
    reportError(e.ctx, "the runtime's prelude failed", exception ? exception : JSValueMakeNull(e.ctx));
    e.hooks = JSObjectMake(e.ctx, nullptr, nullptr);
  }
  e.protect(e.hooks);

  JSObjectRef settleBatch = JSObjectMakeFunctionWithCallback(e.ctx, nullptr, runSettlements);
  e.protect(settleBatch);
  std::deque<QueuedJob> batch;
  for (;;) {
    e.fireDueTimers();
    e.calls.flush();
    // A native method usually settles within microseconds of being called: while script
    // functions wait for one, look for it a short while before going to sleep, which saves
    // the wake-up (a system call and a context switch) on the way back.
    if (e.bridgeActive && !e.pending.empty()) {
      const auto spinUntil = Clock::now() + kSpinForCompletion;
      while (!jobsQueued.load(std::memory_order_acquire) && Clock::now() < spinUntil) cpuRelax();
    }
    {
      std::unique_lock lock(mu);
      auto ready = [&] { return stopping || !jobs.empty(); };
      engineWaiting = true;
      if (e.timers.empty()) {
        cv.wait(lock, ready);
      } else {
        cv.wait_until(lock, e.timers.begin()->first, ready);
      }
      engineWaiting = false;
      if (stopping) break;
      // Every job queued so far is taken at once: completions that arrived together are
      // run one after the other without taking the lock again.
      batch.swap(jobs);
      jobsQueued.store(false, std::memory_order_relaxed);
    }
    e.bridgeActive = false;
    while (!batch.empty() && !stopRequested.load(std::memory_order_relaxed)) {
      if (batch.front().settlement) {
        // Settlements in a row run inside one call into the engine: the engine's lock is
        // taken once for all of them rather than for every value they convert, and the
        // promise reactions they cause run when that call returns.
        SettlementRun run{&e, &batch, &stopRequested};
        tlSettlementRun = &run;
        JSValueRef exception = nullptr;
        JSObjectCallAsFunction(e.ctx, settleBatch, nullptr, 0, nullptr, &exception);
        tlSettlementRun = nullptr;
        if (exception) reportError(e.ctx, "uncaught JavaScript error", exception);
      } else {
        Job job = std::move(batch.front().run);
        batch.pop_front();
        job(e);
      }
      e.calls.flush();
    }
    batch.clear();
  }

  e.unprotect(settleBatch);
  for (auto& [id, p] : e.pending) e.release(p);
  e.pending.clear();
  e.unprotect(e.hooks);
  e.unprotect(e.objectKeys);
  e.unprotect(e.objectPrototype);
  JSGlobalContextRelease(e.ctx);
  JSClassRelease(e.nativeClass);
}

ScriptRuntime::ScriptRuntime(std::shared_ptr<const script_bridge::ModuleRegistry> registry, script_bridge::Value launchOptions)
    : core_(std::make_shared<Core>()) {
  core_->registry = std::move(registry);
  core_->launchOptions = std::move(launchOptions);
  core_->thread = std::thread([core = core_.get()] { core->run(); });
}

ScriptRuntime::~ScriptRuntime() {
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    core_->stopRequested = true;
    core_->jobs.clear();
  }
  core_->cv.notify_all();
  core_->thread.join();
}

void ScriptRuntime::evaluate(std::string source, std::string sourceURL) {
  core_->post([source = std::move(source), sourceURL = std::move(sourceURL)](Engine& e) {
    e.evaluate(source, sourceURL);
  });
}

void ScriptRuntime::runApplication(std::string appKey, script_bridge::Value initialProps) {
  core_->post([appKey = std::move(appKey), props = std::move(initialProps)](Engine& e) {
    e.runApplication(appKey, props);
  });
}

void ScriptRuntime::emitURL(std::string url) {
  core_->post([url = std::move(url)](Engine& e) {
    JsString text(url);
    JSValueRef arg = JSValueMakeString(e.ctx, text.get());
    e.callHook("emitURL", 1, &arg);
  });
}

void ScriptRuntime::loadAndRun(const std::optional<std::string>& bundleURL, std::string appKey,
                               script_bridge::Value initialProps) {
  if (!bundleURL) {
    platform::SystemLog::write("no script bundle to load; the app has nothing to run");
    return;
  }
  std::weak_ptr<Core> weak = core_;
  // Loading happens off the engine thread so that timers and links are not held up by a slow
  // development server.
  core_->loader->async([weak, url = *bundleURL, appKey = std::move(appKey), props = std::move(initialProps)] {
    std::string source;
    std::string sourceName = url;
    if (auto path = platform::pathForFileURL(url)) {
      std::ifstream in(*path, std::ios::binary);
      std::ostringstream text;
      if (in) text << in.rdbuf();
      if (!in || in.bad()) {
        platform::SystemLog::write("cannot read the script bundle " + *path +
                                   " (missing or unreadable); check the app bundle's main.jsbundle");
        return;
      }
      source = text.str();
      sourceName = *path;
    } else {
      platform::URLRequest request;
      request.url = url;
      request.timeout = std::chrono::seconds(60);
      // The bundle is code that will be run: a redirect may not hand it to another host or
      // take it off https.
      request.redirects = platform::RedirectPolicy::SameHostSecure;
      auto response = platform::sendSynchronousRequest(request);
      if (!response || response->statusCode != 200) {
        const std::string error = response.status().message();
        const bool redirected = !response && error.rfind("refused a redirect", 0) == 0;
        platform::SystemLog::write("cannot load the script bundle from " + url + ": " +
                                   (response ? "HTTP status " + std::to_string(response->statusCode) : error) +
                                   (redirected ? "; the development server must serve the bundle itself"
                                               : "; is the development server running?"));
        return;
      }
      source = std::move(response->body);
    }
    Core::postTo(weak, [source = std::move(source), sourceName, appKey, props](Engine& e) {
      e.evaluate(source, sourceName);
      e.runApplication(appKey, props);
    });
  });
}

void ScriptRuntime::flush() {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!core_->post([done](Engine&) { done->set_value(); })) return;
  future.wait();
}

std::size_t ScriptRuntime::pendingCompletions() {
  auto count = std::make_shared<std::promise<std::size_t>>();
  auto future = count->get_future();
  if (!core_->post([count](Engine& e) { count->set_value(e.pending.size()); })) return 0;
  return future.get();
}

}  // namespace vexari::runtime
