/*
 * Implements the host side of React Native's legacy bridge on a JavaScriptCore context. The C host
 * functions put on the global object reach the engine thread's bridge through the thread-local
 * tlBridge. installGlobals() must run before the bundle, attach() after it, and shutdown() before
 * the context goes. Calls into the script go through the protected __fbBatchedBridge functions via
 * callBridge. The queue each returns goes to handleQueue, which uses reading_ and
 * handedDuringRead_ so that a queue flushed while another is being read waits its turn.
 * callSyncHook runs a sync method at once and returns its result to the script.
 */
#include "runtime/bridge/react_bridge.h"

#include <chrono>
#include <cmath>

#include "platform/foundation/system_log.h"
#include "runtime/bridge/bridge_numbers.h"
#include "runtime/engine.h"

namespace vexari::runtime {
namespace {

using bridge_numbers::arrayLength;
using bridge_numbers::wholeNumber;
using script_bridge::MethodDescriptor;
using script_bridge::Value;

// The bridge of the engine thread that runs the host functions.
thread_local ReactBridge* tlBridge = nullptr;

// The caller stores the result in *exception, so the script sees an Error carrying `message`
// thrown from the host function.
JSValueRef makeError(JSContextRef ctx, const std::string& message) {
  JsString text(message);
  JSValueRef arg = JSValueMakeString(ctx, text.get());
  return JSObjectMakeError(ctx, 1, &arg, nullptr);
}

// The host functions do nothing and answer undefined on a thread where installGlobals() never set
// tlBridge, or after that bridge was destroyed.
JSValueRef flushQueueImmediateHost(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                   JSValueRef* exception) {
  if (tlBridge == nullptr) return JSValueMakeUndefined(ctx);
  return tlBridge->flushQueueImmediate(ctx, argc, argv, exception);
}

JSValueRef callSyncHookHost(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                            JSValueRef* exception) {
  if (tlBridge == nullptr) return JSValueMakeUndefined(ctx);
  return tlBridge->callSyncHook(ctx, argc, argv, exception);
}

JSValueRef performanceNowHost(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
  return JSValueMakeNumber(ctx, performanceNowMs());
}

// console goes here: (message, level) with level 0 trace, 1 info, 2 warn, 3 error. Lines read
// as the runtime's own console writes them.
JSValueRef loggingHookHost(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                           JSValueRef*) {
  // A call with no message logs nothing.
  if (argc < 1) return JSValueMakeUndefined(ctx);
  // A missing level counts as 1. Level 2 gets "warning: ", 3 and above get "error: ", and 0, 1 or
  // a non-number (NaN) get no prefix.
  const double level = argc >= 2 ? JSValueToNumber(ctx, argv[1], nullptr) : 1;
  const char* prefix = level == 2 ? "warning: " : level >= 3 ? "error: " : "";
  platform::SystemLog::write(prefix + describe(ctx, argv[0]));
  return JSValueMakeUndefined(ctx);
}

// Answers each nativeTrace* hook. falseHost answers nativeTraceIsTracing, so the script is told
// tracing is off.
JSValueRef noOpHost(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
  return JSValueMakeUndefined(ctx);
}

JSValueRef falseHost(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
  return JSValueMakeBoolean(ctx, false);
}

// In a development bundle, React Native shows an uncaught error in LogBox, which is drawn by
// the script itself and never tells the native side. This hook, put in front of the bundle's
// global error handler, reports each one to ExceptionsManager as a production bundle would, so
// that its message and stack reach the log (and the window); the bundle's own handling goes on.
constexpr char kDevelopmentErrorHook[] = R"JS((function (global) {
  const errorUtils = global.ErrorUtils;
  const bridge = global.__fbBatchedBridge;
  const config = global.__fbBatchedBridgeConfig && global.__fbBatchedBridgeConfig.remoteModuleConfig;
  if (!errorUtils || !errorUtils.getGlobalHandler || !bridge || !config) return;
  const moduleID = config.findIndex((m) => m[0] === 'ExceptionsManager');
  const methodID = moduleID < 0 ? -1 : config[moduleID][2].indexOf('reportException');
  if (methodID < 0) return;
  const previous = errorUtils.getGlobalHandler();
  errorUtils.setGlobalHandler(function (error, isFatal) {
    try {
      const stack = String((error && error.stack) || '').split('\n').filter(Boolean).map((line) => {
        const at = line.lastIndexOf('@');
        const where = at < 0 ? line : line.slice(at + 1);
        const m = /^(.*):(\d+):(\d+)$/.exec(where);
        return {methodName: at < 0 ? '' : line.slice(0, at), file: m ? m[1] : where,
                lineNumber: m ? Number(m[2]) : null, column: m ? Number(m[3]) : null};
      });
      const name = error && error.name ? error.name + ': ' : '';
      bridge.enqueueNativeCall(moduleID, methodID,
        [{message: name + String(error && error.message !== undefined ? error.message : error), stack, isFatal: !!isFatal}],
        null, null);
    } catch (e) {}
    return previous(error, isFatal);
  });
})(globalThis);)JS";

}  // namespace

// The origin is a function-local static set on the first call, so that call answers about 0. Later
// calls give fractional milliseconds since then on the monotonic clock, which never goes back.
double performanceNowMs() {
  static const auto origin = std::chrono::steady_clock::now();
  const std::chrono::duration<double, std::milli> since = std::chrono::steady_clock::now() - origin;
  return since.count();
}

// Clears the thread's pointer only when it is still this bridge, so a bridge installed later on
// the thread stays reachable.
ReactBridge::~ReactBridge() {
  if (tlBridge == this) tlBridge = nullptr;
}

// Releases every queue still waiting and every bridge function, and nulls them. active() is false
// afterwards, and a second call finds nothing to release.
void ReactBridge::shutdown() {
  for (JSValueRef q : handedDuringRead_) JSValueUnprotect(e_.ctx, q);
  handedDuringRead_.clear();
  for (JSObjectRef* o :
       {&batchedBridge_, &callFunctionFn_, &invokeCallbackFn_, &flushedQueueFn_, &getCallableModuleFn_}) {
    if (*o) JSValueUnprotect(e_.ctx, *o);
    *o = nullptr;
  }
}

// Example: module M with methods a (plain), b (promise) and c (sync, of any form) gives [M,
// constants, [a, b, c], [1], [2]]. The module's id is its position in registry.modules().
Value reactModuleConfig(const script_bridge::ModuleRegistry& registry) {
  Value modules = Value::array();
  for (const auto& m : registry.modules()) {
    Value names = Value::array();
    Value promiseIds = Value::array();
    Value syncIds = Value::array();
    for (std::size_t i = 0; i < m.methods.size(); ++i) {
      const MethodDescriptor& d = m.methods[i];
      names.push_back(d.jsName);
      if (d.isSync) {
        syncIds.push_back(i);
      } else if (d.form == MethodDescriptor::Form::Promise) {
        promiseIds.push_back(i);
      }
    }
    modules.push_back(Value::array({m.name, m.constants, names, promiseIds, syncIds}));
  }
  return Value{{"remoteModuleConfig", modules}};
}

// tlBridge is set here, so the host functions serve only the thread that installed them. The
// module list is converted once, as the registry stands at this call.
void ReactBridge::installGlobals() {
  tlBridge = this;
  JSContextRef ctx = e_.ctx;
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  auto define = [&](const char* name, JSObjectCallAsFunctionCallback fn) {
    JsString key(name);
    setProperty(ctx, global, name, JSObjectMakeFunctionWithCallback(ctx, key.get(), fn));
  };
  define("nativeFlushQueueImmediate", flushQueueImmediateHost);
  define("nativeCallSyncHook", callSyncHookHost);
  define("nativePerformanceNow", performanceNowHost);
  define("nativeLoggingHook", loggingHookHost);
  for (const char* trace :
       {"nativeTraceBeginSection", "nativeTraceEndSection", "nativeTraceBeginAsyncSection",
        "nativeTraceEndAsyncSection", "nativeTraceCounter", "nativeTraceBeginLegacy", "nativeTraceEndLegacy"}) {
    define(trace, noOpHost);
  }
  define("nativeTraceIsTracing", falseHost);
  setProperty(ctx, global, "__RCTProfileIsProfiling", JSValueMakeBoolean(ctx, false));
  setProperty(ctx, global, "__fbBatchedBridgeConfig", e_.converter().toJS(reactModuleConfig(*e_.core.registry)));
}

// Answers nullptr when the property is missing or not callable. A function it does answer is
// protected, and the caller must unprotect it.
JSObjectRef ReactBridge::bridgeFunction(const char* name) {
  JSValueRef fn = getProperty(e_.ctx, batchedBridge_, name);
  if (!JSValueIsObject(e_.ctx, fn)) return nullptr;
  JSObjectRef obj = JSValueToObject(e_.ctx, fn, nullptr);
  if (!JSObjectIsFunction(e_.ctx, obj)) return nullptr;
  JSValueProtect(e_.ctx, obj);
  return obj;
}

bool ReactBridge::attach() {
  // Attaching twice does nothing more, because batchedBridge_ stays set until shutdown().
  if (batchedBridge_) return true;
  JSContextRef ctx = e_.ctx;
  JSValueRef bridge = getProperty(ctx, JSContextGetGlobalObject(ctx), "__fbBatchedBridge");
  if (!JSValueIsObject(ctx, bridge)) return false;
  batchedBridge_ = JSValueToObject(ctx, bridge, nullptr);
  JSValueProtect(ctx, batchedBridge_);
  callFunctionFn_ = bridgeFunction("callFunctionReturnFlushedQueue");
  invokeCallbackFn_ = bridgeFunction("invokeCallbackAndReturnFlushedQueue");
  flushedQueueFn_ = bridgeFunction("flushedQueue");
  getCallableModuleFn_ = bridgeFunction("getCallableModule");
  // getCallableModule may be missing, but the other three may not. On failure every protection
  // taken so far is undone, so active() stays false.
  if (!callFunctionFn_ || !invokeCallbackFn_ || !flushedQueueFn_) {
    platform::SystemLog::write(
        "the bundle's __fbBatchedBridge lacks callFunctionReturnFlushedQueue, invokeCallbackAndReturnFlushedQueue "
        "or flushedQueue; it is not React Native's bridge and runs as a plain script");
    for (JSObjectRef* o :
         {&batchedBridge_, &callFunctionFn_, &invokeCallbackFn_, &flushedQueueFn_, &getCallableModuleFn_}) {
      if (*o) JSValueUnprotect(ctx, *o);
      *o = nullptr;
    }
    return false;
  }
  // A development bundle is recognised only when __DEV__ is exactly the boolean true. The error
  // hook is evaluated now because ErrorUtils and __fbBatchedBridge exist only once the bundle has
  // run.
  if (e_.core.context) {
    e_.core.context->reactNative = true;
    JSValueRef dev = getProperty(ctx, JSContextGetGlobalObject(ctx), "__DEV__");
    e_.core.context->developmentBundle = JSValueIsBoolean(ctx, dev) && JSValueToBoolean(ctx, dev);
    if (e_.core.context->developmentBundle) e_.evaluate(kDevelopmentErrorHook, "vexari-development-errors.js");
  }
  // Hands over the calls the bundle queued while it ran.
  handleQueue(callBridge(flushedQueueFn_, 0, nullptr));
  return true;
}

// A thrown script error is reported and yields nullptr, which handleQueue takes as an empty queue.
JSValueRef ReactBridge::callBridge(JSObjectRef fn, std::size_t argc, const JSValueRef* argv) {
  JSValueRef exception = nullptr;
  JSValueRef result = JSObjectCallAsFunction(e_.ctx, fn, batchedBridge_, argc, argv, &exception);
  if (exception) {
    reportError(e_.ctx, "uncaught JavaScript error", exception);
    return nullptr;
  }
  return result;
}

void ReactBridge::callFunction(const std::string& module, const std::string& method, const Value& args) {
  if (!active()) return;
  JSContextRef ctx = e_.ctx;
  JsString moduleName(module);
  JSValueRef moduleValue = JSValueMakeString(ctx, moduleName.get());
  // When the bundle offers getCallableModule, a module it did not register answers null or
  // undefined and the call is dropped without a report. An exception in that lookup drops it too.
  if (getCallableModuleFn_) {
    JSValueRef exception = nullptr;
    JSValueRef callable =
        JSObjectCallAsFunction(ctx, getCallableModuleFn_, batchedBridge_, 1, &moduleValue, &exception);
    if (exception || callable == nullptr || JSValueIsNull(ctx, callable) || JSValueIsUndefined(ctx, callable)) return;
  }
  JsString methodName(method);
  // A non-list argument is wrapped as the only element of a list: args 5 is sent as [5].
  JSValueRef argv[] = {moduleValue, JSValueMakeString(ctx, methodName.get()),
                       e_.converter().toJS(args.is_array() ? args : Value::array({args}))};
  handleQueue(callBridge(callFunctionFn_, 3, argv));
}

void ReactBridge::flushQueue() {
  if (active()) handleQueue(callBridge(flushedQueueFn_, 0, nullptr));
}

void ReactBridge::invokeCallback(double callbackID, const Value& args) {
  if (!active()) return;
  JSValueRef argv[] = {JSValueMakeNumber(e_.ctx, callbackID),
                       e_.converter().toJS(args.is_array() ? args : Value::array({args}))};
  handleQueue(callBridge(invokeCallbackFn_, 2, argv));
}

JSValueRef ReactBridge::flushQueueImmediate(JSContextRef ctx, std::size_t argc, const JSValueRef argv[], JSValueRef*) {
  if (argc < 1) return JSValueMakeUndefined(ctx);
  // Reached from inside a read, the queue is only set aside and the flush is skipped; the outer
  // read goes on with it.
  handleQueue(argv[0]);
  // The script flushes on its own while it runs long: its calls go now, not when it returns.
  if (!reading_) e_.calls.flush();
  return JSValueMakeUndefined(ctx);
}

void ReactBridge::handleQueue(JSValueRef queue) {
  JSContextRef ctx = e_.ctx;
  // A null or undefined queue means the script queued nothing.
  if (queue == nullptr || JSValueIsNull(ctx, queue) || JSValueIsUndefined(ctx, queue)) return;
  // The queue is protected so it survives until the outer read reaches it; queues are read in the
  // order they came.
  if (reading_) {
    // A getter in the queue being read flushed another: that one is read right after.
    JSValueProtect(ctx, queue);
    handedDuringRead_.push_back(queue);
    return;
  }
  reading_ = true;
  readQueue(queue);
  // Queues handed over while these are being read also land in the list, because reading_ stays
  // true until the list is empty.
  while (!handedDuringRead_.empty()) {
    JSValueRef next = handedDuringRead_.front();
    handedDuringRead_.erase(handedDuringRead_.begin());
    readQueue(next);
    JSValueUnprotect(ctx, next);
  }
  reading_ = false;
}

void ReactBridge::reportToScript(std::string message) {
  // The message is moved into a job that runs later. If the bridge is active at that time it
  // becomes a console.error through RCTLog, otherwise an error line in the system log.
  ScriptRuntime::Core::postTo(e_.weakCore, [message = std::move(message)](Engine& en) {
    if (en.bridge.active()) {
      en.bridge.callFunction("RCTLog", "logToConsole", Value::array({"error", message}));
    } else {
      platform::SystemLog::write("error: " + message);
    }
  });
}

JSValueRef ReactBridge::callSyncHook(JSContextRef ctx, std::size_t argc, const JSValueRef argv[],
                                     JSValueRef* exception) {
  const auto& modules = e_.core.registry->modules();
  // A missing argument counts as a missing id. Ids are checked against the registry's sizes before
  // indexing, so id 3 with three modules is rejected.
  auto moduleID = argc >= 1 ? wholeNumber(ctx, argv[0]) : std::nullopt;
  auto methodID = argc >= 2 ? wholeNumber(ctx, argv[1]) : std::nullopt;
  if (!moduleID || *moduleID >= static_cast<double>(modules.size())) {
    *exception = makeError(ctx, "nativeCallSyncHook: no native module with that id");
    return JSValueMakeUndefined(ctx);
  }
  const auto& module = modules[static_cast<std::size_t>(*moduleID)];
  if (!methodID || *methodID >= static_cast<double>(module.methods.size())) {
    *exception = makeError(ctx, "nativeCallSyncHook: native module " + module.name + " has no method with that id");
    return JSValueMakeUndefined(ctx);
  }
  const MethodDescriptor& method = module.methods[static_cast<std::size_t>(*methodID)];
  script_bridge::Invocation invocation;
  // Parameters that are not an array invoke the method with no arguments.
  if (argc >= 3 && JSValueIsArray(ctx, argv[2])) {
    JSObjectRef params = JSValueToObject(ctx, argv[2], nullptr);
    const auto n = static_cast<unsigned>(arrayLength(ctx, params));
    ValueConverter converter = e_.converter();
    for (unsigned k = 0; k < n; ++k) {
      auto value = converter.toValue(JSObjectGetPropertyAtIndex(ctx, params, k, nullptr));
      // An argument that will not convert rejects the call, unless the method accepts any
      // arguments; then a default Value takes its place. The message counts arguments from 1, e.g.
      // "M.f: argument 2 is …".
      if (!value.ok() && !method.acceptsAnyArguments) {
        *exception = makeError(ctx, module.name + "." + method.jsName + ": argument " + std::to_string(k + 1) + " is " +
                                        value.status().message());
        return JSValueMakeUndefined(ctx);
      }
      invocation.args.push_back(value.ok() ? std::move(value).value() : Value());
    }
  }
  // A failed invocation is thrown into the script as an Error with the status message. Success is
  // converted back to a script value and returned.
  auto result = script_bridge::ModuleRegistry::invokeSync(module, method, std::move(invocation));
  if (!result) {
    *exception = makeError(ctx, result.status().message());
    return JSValueMakeUndefined(ctx);
  }
  return e_.converter().toJS(*result);
}

}  // namespace vexari::runtime
