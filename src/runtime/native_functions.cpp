/*
 * Implements the static functions of the native object that the prelude builds the script globals
 * on: logging, error reporting, timers and three forms of native method call. Each function finds
 * its Engine through the object's private data. The call functions read and convert (module,
 * method, args) through readCall, attach a completion made from the engine's hold and completion,
 * and hand the result to the registry's invoke. Failures reach the script as TypeErrors stored in
 * the exception out-parameter. moduleConfig describes the registry so the prelude can give each
 * method the wrapper that matches its form.
 */
#include "runtime/native_functions.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/system_log.h"
#include "runtime/engine.h"
#include "runtime/js_values.h"

namespace vexari::runtime {
namespace {

using script_bridge::MethodDescriptor;
using script_bridge::Value;

// The Engine is stored as the native object's private data; nativeStartTimer and nativeCall treat
// a null result as "no engine" and do nothing.
Engine* engineOf(JSObjectRef thisObject) {
  return static_cast<Engine*>(JSObjectGetPrivate(thisObject));
}

// Builds an ordinary Error and then gives it TypeError.prototype, so a script test such as
// `instanceof TypeError` succeeds. If the global TypeError is not an object, a plain Error is
// thrown instead. The function stores the error in *exception and returns undefined, so callers
// can write `return throwTypeError(...)`.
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

// A call of a native method as the script made it, its arguments converted.
struct NativeCall {
  // Module and method names as describe renders the first two script arguments.
  std::string module;
  std::string method;
  // One entry per array element in order; when conversion fails for a method that accepts any
  // arguments, the entry is a default Value, so positions still line up.
  std::vector<Value> args;
};

// Reads (moduleName, methodName, argsArray) and converts the arguments one by one. An
// argument that cannot cross is none for a method that accepts any arguments; for any other
// method it throws a TypeError into the script that names it.
std::optional<NativeCall> readCall(Engine& e, JSContextRef ctx, size_t argc, const JSValueRef argv[],
                                   JSValueRef* exception) {
  // Fewer than three arguments cannot name a call; nothing is read and no call is made.
  if (argc < 3) {
    throwTypeError(ctx, exception, "internal call with too few arguments");
    return std::nullopt;
  }
  NativeCall call;
  call.module = describe(ctx, argv[0]);
  call.method = describe(ctx, argv[1]);
  // An unknown module or method leaves descriptor null, so `anything` is false and a failed
  // conversion throws; refusing the unknown name itself is left to registry->invoke.
  const script_bridge::ModuleRegistry::Module* module = e.core.registry->module(call.module);
  const MethodDescriptor* descriptor = module ? module->method(call.method) : nullptr;
  const bool anything = descriptor && descriptor->acceptsAnyArguments;
  // Prefix for every message about this call, e.g. "Foo.bar: argument 2 is ...".
  const std::string where = call.module + "." + call.method;
  // The third argument must be a script array; any other value is refused before any element is
  // read.
  JSObjectRef array = JSValueIsArray(ctx, argv[2]) ? JSValueToObject(ctx, argv[2], nullptr) : nullptr;
  if (array == nullptr) {
    throwTypeError(ctx, exception, where + ": its arguments cannot be passed to native code");
    return std::nullopt;
  }
  // The loop reads indices 0 to length−1 and stops at the first argument that may not cross.
  const double n = JSValueToNumber(ctx, getProperty(ctx, array, "length"), nullptr);
  ValueConverter converter = e.converter();
  for (unsigned i = 0; i < static_cast<unsigned>(n); ++i) {
    auto value = converter.toValueContinuing(JSObjectGetPropertyAtIndex(ctx, array, i, nullptr));
    if (!value.ok() && !anything) {
      // Argument numbers in messages start at 1: a failure at index 0 is reported as "argument 1".
      throwTypeError(ctx, exception, where + ": argument " + std::to_string(i + 1) + " is " + value.status().message());
      return std::nullopt;
    }
    call.args.push_back(value.ok() ? std::move(value).value() : Value());
  }
  return call;
}

JSValueRef nativeLog(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[], JSValueRef*) {
  // Only the first argument is written, rendered by describe; extra arguments are ignored and a
  // call with no arguments writes nothing.
  if (argc >= 1) platform::SystemLog::write(describe(ctx, argv[0]));
  return JSValueMakeUndefined(ctx);
}

JSValueRef nativeReportError(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                             JSValueRef*) {
  // Hands the error value to reportError under a fixed label; the call always returns undefined.
  if (argc >= 1) reportError(ctx, "uncaught JavaScript error", argv[0]);
  return JSValueMakeUndefined(ctx);
}

// startTimer(id, ms) only queues the pair (due time, id) in the engine's timers; the engine loop
// fires due timers at the top of each turn.
JSValueRef nativeStartTimer(JSContextRef ctx, JSObjectRef, JSObjectRef self, size_t argc, const JSValueRef argv[],
                            JSValueRef*) {
  Engine* e = engineOf(self);
  if (e && argc >= 2) {
    const double id = JSValueToNumber(ctx, argv[0], nullptr);
    // The prelude hands over a delay already in [0, 2^31); anything else (NaN included)
    // counts as 0 here rather than reaching a conversion that is undefined out of range.
    const double ms = JSValueToNumber(ctx, argv[1], nullptr);
    // Worked values: ms 1.7 gives a 1 ms delay (truncation); −5, NaN and 3e9 all give 0, because
    // out-of-range values are not clamped to the maximum.
    const bool inRange = ms >= 0 && ms <= 2147483647.0;
    const auto delay = std::chrono::milliseconds(inRange ? static_cast<std::int64_t>(ms) : 0);
    e->timers.emplace(Clock::now() + delay, id);
  }
  return JSValueMakeUndefined(ctx);
}

// Calls a native method of the given form: (module, method, args) for a plain method, the
// callback after them for a callback method; a promise method's call answers the promise.
// Only the completion each form hands the method differs.
template <MethodDescriptor::Form form>
JSValueRef nativeCall(JSContextRef ctx, JSObjectRef, JSObjectRef self, size_t argc, const JSValueRef argv[],
                      JSValueRef* exception) {
  Engine* e = engineOf(self);
  // A callback call with fewer than four arguments is dropped silently, with no TypeError.
  if (!e || (form == MethodDescriptor::Form::Callback && argc < 4)) return JSValueMakeUndefined(ctx);
  auto call = readCall(*e, ctx, argc, argv, exception);
  if (!call) return JSValueMakeUndefined(ctx);
  // The invocation starts with only the arguments; the callback or promise slot is filled below
  // according to the form.
  script_bridge::Invocation invocation{std::move(call->args), {}, {}};
  JSValueRef answer = JSValueMakeUndefined(ctx);
  if constexpr (form == MethodDescriptor::Form::Callback) {
    // The callback is held with no reject function, and one completion wraps it.
    JSObjectRef fn = JSValueToObject(ctx, argv[3], nullptr);
    invocation.callback = script_bridge::Callback(e->completion(e->hold(fn, nullptr)));
  } else if constexpr (form == MethodDescriptor::Form::Promise) {
    JSObjectRef resolve = nullptr;
    JSObjectRef reject = nullptr;
    // If the deferred promise cannot be made, JavaScriptCore's exception is left in *exception and
    // nothing is invoked.
    JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &resolve, &reject, exception);
    if (promise == nullptr) return JSValueMakeUndefined(ctx);
    // Resolve and Reject share one completion over the held pair, so the promise is settled
    // through a single holder.
    auto completion = e->completion(e->hold(resolve, reject));
    invocation.promise = script_bridge::Promise{script_bridge::Resolve(completion), script_bridge::Reject(completion)};
    answer = promise;
  }
  // An empty string means the registry accepted the call; any other string is its reason for
  // refusing and is thrown as a TypeError. On refusal the promise made above is not returned.
  const std::string refusal = e->core.registry->invoke(call->module, call->method, std::move(invocation), &e->calls);
  if (!refusal.empty()) return throwTypeError(ctx, exception, refusal);
  return answer;
}

// Read-only and non-deletable, so scripts cannot replace or remove the native functions on the
// object.
constexpr JSPropertyAttributes kFixed = kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete;

// The entry with a null name ends the list, as JSClassDefinition's staticFunctions requires.
const JSStaticFunction kNativeFunctions[] = {
    {"log", nativeLog, kFixed},
    {"reportError", nativeReportError, kFixed},
    {"startTimer", nativeStartTimer, kFixed},
    {"call", nativeCall<MethodDescriptor::Form::Plain>, kFixed},
    {"callWithCallback", nativeCall<MethodDescriptor::Form::Callback>, kFixed},
    {"callPromise", nativeCall<MethodDescriptor::Form::Promise>, kFixed},
    {nullptr, nullptr, 0},
};

}  // namespace

// Only the class name and static functions are set; every other part of the definition keeps the
// empty defaults.
JSClassRef createNativeClass() {
  JSClassDefinition def = kJSClassDefinitionEmpty;
  def.className = "VexariNative";
  def.staticFunctions = kNativeFunctions;
  return JSClassCreate(&def);
}

// Produces one entry per module in registry order, e.g. {"name": m.name, "methods": [{"name":
// "get", "form": "promise"}], "constants": m.constants}.
Value moduleConfig(const script_bridge::ModuleRegistry& registry) {
  Value config = Value::array();
  for (const auto& m : registry.modules()) {
    Value methods = Value::array();
    for (const auto& d : m.methods) {
      // Any form other than Promise or Callback is reported as "plain".
      const char* form = d.form == MethodDescriptor::Form::Promise    ? "promise"
                         : d.form == MethodDescriptor::Form::Callback ? "callback"
                                                                      : "plain";
      methods.push_back(Value{{"name", d.jsName}, {"form", form}});
    }
    config.push_back(Value{{"name", m.name}, {"methods", methods}, {"constants", m.constants}});
  }
  return config;
}

}  // namespace vexari::runtime
