#include "runtime/script_runtime.h"

#include <glib.h>

#include <future>

#include "platform/foundation/system_log.h"
#include "runtime/engine.h"

namespace vexari::runtime {
namespace {

// How long the engine thread looks for an expected completion before it sleeps.
constexpr auto kSpinForCompletion = std::chrono::microseconds(50);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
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
  JSObjectRef settleBatch = JSObjectMakeFunctionWithCallback(e.ctx, nullptr, runSettlements);
  e.protect(settleBatch);
  std::deque<QueuedJob> batch;
  for (;;) {
    e.fireDueTimers();
    e.calls.flush();
    // A native method usually settles within microseconds of being called: while script
    // functions wait for one, look for it a short while before going to sleep, which saves
    // the wake-up (a system call and a context switch) on the way back.
    if (e.bridgeActive && (!e.pending.empty() || e.bridge.pendingCalls() > 0)) {
      const auto spinUntil = Clock::now() + kSpinForCompletion;
      while (!jobsQueued.load(std::memory_order_acquire) && Clock::now() < spinUntil) cpuRelax();
    }
    {
      platform::MutexLock lock(mu);
      auto ready = [&]() VEXARI_REQUIRES(mu) { return stopping || !jobs.empty(); };
      engineWaiting = true;
      if (auto wake = e.nextWake()) {
        cv.waitUntil(mu, *wake, ready);
      } else {
        cv.wait(mu, ready);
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
      // Promise reactions run when the engine call returns, after its queue was taken: what
      // they asked of native modules is taken now.
      e.bridge.flushQueue();
      e.calls.flush();
    }
    batch.clear();
  }

  e.unprotect(settleBatch);
}

ScriptRuntime::ScriptRuntime(std::shared_ptr<const script_bridge::ModuleRegistry> registry,
                             script_bridge::Value launchOptions, std::shared_ptr<BridgeContext> context)
    : core_(std::make_shared<Core>()) {
  core_->registry = std::move(registry);
  core_->launchOptions = std::move(launchOptions);
  if (!context) {
    context = std::make_shared<BridgeContext>();
    context->launchOptions = core_->launchOptions;
  }
  core_->context = context;
  std::weak_ptr<Core> weak = core_;
  for (const auto& m : core_->registry->modules()) {
    if (auto* aware = dynamic_cast<BridgeModule*>(m.instance.get())) aware->setBridgeContext(context);
    m.instance->setEventSink(
        [weak](const std::string& name, script_bridge::Value body) { Core::emitTo(weak, name, std::move(body)); });
    m.instance->setScriptCaller(
        [weak](const std::string& module, const std::string& method, script_bridge::Value args) {
          Core::callScriptModuleOf(weak, module, method, std::move(args));
        });
  }
  core_->thread = std::thread([core = core_.get()] {
    // The engine library schedules its own timers on the thread's default context: this one,
    // never the application loop's.
    GMainContext* own = g_main_context_new();
    g_main_context_push_thread_default(own);
    core->run();
    g_main_context_pop_thread_default(own);
    g_main_context_unref(own);
  });
}

ScriptRuntime::~ScriptRuntime() {
  for (const auto& m : core_->registry->modules()) {
    m.instance->setEventSink(nullptr);
    m.instance->setScriptCaller(nullptr);
  }
  {
    platform::MutexLock lock(core_->mu);
    core_->stopping = true;
    core_->stopRequested = true;
    core_->jobs.clear();
  }
  core_->cv.notifyAll();
  core_->thread.join();
}

void ScriptRuntime::evaluate(std::string source, std::string sourceURL) {
  core_->post([source = std::move(source), sourceURL = std::move(sourceURL)](Engine& e) {
    e.evaluate(source, sourceURL);
    e.afterScript();
  });
}

void ScriptRuntime::runApplication(std::string appKey, script_bridge::Value initialProps) {
  core_->post(
      [appKey = std::move(appKey), props = std::move(initialProps)](Engine& e) { e.runApplication(appKey, props); });
}

void ScriptRuntime::emit(std::string name, script_bridge::Value body) {
  Core::emitTo(core_, std::move(name), std::move(body));
}

void ScriptRuntime::Core::emitTo(const std::weak_ptr<Core>& weak, std::string name, script_bridge::Value body) {
  postTo(weak, [name = std::move(name), body = std::move(body)](Engine& e) {
    if (e.bridge.active()) {
      e.bridge.callFunction("RCTDeviceEventEmitter", "emit", script_bridge::Value::array({name, body}));
      return;
    }
    JsString text(name);
    JSValueRef args[] = {JSValueMakeString(e.ctx, text.get()), e.converter().toJS(body)};
    e.callHook("emit", 2, args);
  });
}

void ScriptRuntime::Core::callScriptModuleOf(const std::weak_ptr<Core>& weak, std::string module, std::string method,
                                             script_bridge::Value args) {
  postTo(weak, [module = std::move(module), method = std::move(method), args = std::move(args)](Engine& e) {
    e.callScriptModule(module, method, args);
  });
}

void ScriptRuntime::loadAndRun(const std::optional<std::string>& bundleURL, std::string appKey,
                               script_bridge::Value initialProps, LoadFailureHandler onLoadFailed) {
  if (!bundleURL) {
    const auto failure = platform::Status::notFound("no script bundle to load; the app has nothing to run");
    platform::SystemLog::write(failure.message());
    if (onLoadFailed) onLoadFailed(failure);
    return;
  }
  std::weak_ptr<Core> weak = core_;
  // Loading happens off the engine thread so that timers and links are not held up by a slow
  // development server.
  core_->bundles.loadAsync(
      *bundleURL,
      [weak, appKey = std::move(appKey), props = std::move(initialProps)](LoadedBundle bundle) {
        Core::postTo(weak, [bundle = std::move(bundle), appKey, props](Engine& e) {
          e.evaluate(bundle.source, bundle.sourceName);
          e.afterScript();
          e.runApplication(appKey, props);
        });
      },
      std::move(onLoadFailed));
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
  if (!core_->post([count](Engine& e) { count->set_value(e.pending.size() + e.bridge.pendingCalls()); })) return 0;
  return future.get();
}

}  // namespace vexari::runtime
