/*
 * Sets up and drives the engine thread's script context. The constructor makes the context, keeps
 * Object.keys and Object.prototype for value conversion, installs a handler for unhandled
 * rejections, gives the prelude a native object carrying the module configuration and launch URL,
 * and keeps the hooks object the prelude returns. Script functions handed to native code are
 * protected in the pending table under an id from hold; their completion posts a settlement or a
 * release back to this thread, where the entry is taken, its function called and both functions
 * unprotected. Script module calls, app launch and timers go through React Native's bridge once it
 * is active, otherwise through the prelude's hooks.
 */
#include "runtime/engine.h"

#include <vector>

#include "platform/foundation/system_log.h"
#include "runtime/native_functions.h"
#include "runtime/prelude_source.h"

// Exported by the engine library, declared outside its public headers: `function` is called
// with (promise, reason) for every rejection that has no handler when the microtask queue
// runs dry.
extern "C" JS_EXPORT void JSGlobalContextSetUnhandledRejectionCallback(JSGlobalContextRef ctx, JSObjectRef function,
                                                                       JSValueRef* exception);

namespace vexari::runtime {
namespace {

using script_bridge::Value;

// " (at <source>:<line>)" for an error object that knows where it came from.
std::string location(JSContextRef ctx, JSValueRef error) {
  // A thrown primitive has no properties to read, so nothing is added to the report.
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

JSValueRef onUnhandledRejection(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                JSValueRef*) {
  // The engine passes (promise, reason); only the reason is reported, and a call with fewer than
  // two arguments reports nothing.
  if (argc >= 2) reportError(ctx, "unhandled promise rejection", argv[1]);
  return JSValueMakeUndefined(ctx);
}

}  // namespace

JSValueRef getProperty(JSContextRef ctx, JSObjectRef obj, const char* name) {
  JsString key(name);
  return JSObjectGetProperty(ctx, obj, key.get(), nullptr);
}

void setProperty(JSContextRef ctx, JSObjectRef obj, const char* name, JSValueRef value,
                 JSPropertyAttributes attributes) {
  JsString key(name);
  JSObjectSetProperty(ctx, obj, key.get(), value, attributes, nullptr);
}

void reportError(JSContextRef ctx, const std::string& kind, JSValueRef error) {
  platform::SystemLog::write(kind + ": " + describe(ctx, error) + location(ctx, error));
}

Engine::Engine(ScriptRuntime::Core& c, std::weak_ptr<ScriptRuntime::Core> w) : core(c), weakCore(std::move(w)) {
  ctx = JSGlobalContextCreate(nullptr);
  JsString contextName("vexari");
  JSGlobalContextSetName(ctx, contextName.get());
  JSObjectRef global = JSContextGetGlobalObject(ctx);

  JSValueRef objectCtor = getProperty(ctx, global, "Object");
  // Both are read before any script runs and protected until the destructor, so conversions use
  // the built-in function and prototype even if a script later replaces them.
  objectKeys = JSValueToObject(ctx, getProperty(ctx, JSValueToObject(ctx, objectCtor, nullptr), "keys"), nullptr);
  protect(objectKeys);
  objectPrototype =
      JSValueToObject(ctx, getProperty(ctx, JSValueToObject(ctx, objectCtor, nullptr), "prototype"), nullptr);
  protect(objectPrototype);

  JSObjectRef rejectionHandler = JSObjectMakeFunctionWithCallback(ctx, nullptr, onUnhandledRejection);
  // Installed before the prelude is evaluated, so rejections the prelude leaves unhandled are
  // reported as well.
  JSGlobalContextSetUnhandledRejectionCallback(ctx, rejectionHandler, nullptr);

  nativeClass = createNativeClass();
  // The native object carries this Engine as its private data.
  JSObjectRef native = JSObjectMake(ctx, nativeClass, this);
  {
    ValueConverter conv = converter();
    setProperty(ctx, native, "moduleConfig", conv.toJS(moduleConfig(*core.registry)));
    Value initialURL = nullptr;
    // initialURL stays null unless the launch options are an object whose "url" is a string.
    if (core.launchOptions.is_object()) {
      auto it = core.launchOptions.find("url");
      if (it != core.launchOptions.end() && it->is_string()) initialURL = *it;
    }
    setProperty(ctx, native, "initialURL", conv.toJS(initialURL));
  }

  // The prelude evaluates to a function of (native, global) that answers the hooks.
  JsString prelude(kPreludeSource);
  JsString preludeURL("vexari-prelude.js");
  JSValueRef exception = nullptr;
  JSValueRef setup = JSEvaluateScript(ctx, prelude.get(), nullptr, preludeURL.get(), 1, &exception);
  // JSEvaluateScript answers null when it throws, so the call happens only when evaluation
  // produced an object.
  if (setup && JSValueIsObject(ctx, setup)) {
    JSValueRef args[] = {native, global};
    JSValueRef made = JSObjectCallAsFunction(ctx, JSValueToObject(ctx, setup, nullptr), nullptr, 2, args, &exception);
    if (made && JSValueIsObject(ctx, made)) hooks = JSValueToObject(ctx, made, nullptr);
  }
  // On failure an empty hooks object takes its place: callHook then finds no function and skips
  // every hook instead of reading from null.
  if (exception || hooks == nullptr) {
    reportError(ctx, "the runtime's prelude failed", exception ? exception : JSValueMakeNull(ctx));
    hooks = JSObjectMake(ctx, nullptr, nullptr);
  }
  protect(hooks);
  bridge.installGlobals();
}

Engine::~Engine() {
  // Every unprotect below needs the context, so the context goes after all of them, and the class
  // after the context whose native object was made from it.
  bridge.shutdown();
  for (auto& [id, p] : pending) release(p);
  pending.clear();
  unprotect(hooks);
  unprotect(objectKeys);
  unprotect(objectPrototype);
  JSGlobalContextRelease(ctx);
  JSClassRelease(nativeClass);
}

std::uint64_t Engine::hold(JSObjectRef first, JSObjectRef second) {
  // A hint that more completions are likely to follow at once.
  bridgeActive = true;
  protect(first);
  protect(second);
  // Ids start at 1 and only grow, so a late post for an id already taken finds nothing in the
  // table.
  const std::uint64_t id = nextPending++;
  pending.emplace(id, Pending{first, second});
  return id;
}

std::optional<Engine::Pending> Engine::take(std::uint64_t id) {
  auto it = pending.find(id);
  if (it == pending.end()) return std::nullopt;
  Pending p = it->second;
  pending.erase(it);
  return p;
}

void Engine::release(const Pending& p) {
  unprotect(p.first);
  unprotect(p.second);
}

std::shared_ptr<script_bridge::Completion> Engine::completion(std::uint64_t id) {
  // Only a weak pointer is captured: once the runtime is gone, both posts are dropped. Both are
  // marked as settlements, so runs of them share one entry into the engine.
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
              // After a settle the entry is already gone, so dropping a settled completion
              // releases nothing twice.
              if (auto p = en.take(id)) en.release(*p);
            },
            true);
      });
}

void Engine::call(JSObjectRef fn, std::size_t argc, const JSValueRef* argv) {
  JSValueRef exception = nullptr;
  JSObjectCallAsFunction(ctx, fn, nullptr, argc, argv, &exception);
  if (exception) reportError(ctx, "uncaught JavaScript error", exception);
}

void Engine::callHook(const char* name, std::size_t argc, const JSValueRef* argv) {
  JSValueRef fn = getProperty(ctx, hooks, name);
  if (JSValueIsObject(ctx, fn)) call(JSValueToObject(ctx, fn, nullptr), argc, argv);
}

void Engine::evaluate(const std::string& source, const std::string& sourceURL) {
  JsString script(source);
  JsString url(sourceURL);
  JSValueRef exception = nullptr;
  JSEvaluateScript(ctx, script.get(), nullptr, url.get(), 1, &exception);
  if (exception) reportError(ctx, "uncaught JavaScript error", exception);
}

void Engine::settle(std::uint64_t id, const script_bridge::Settlement& s) {
  auto p = take(id);
  // An unknown or already settled id is ignored, so only the first settlement of an entry has an
  // effect.
  if (!p) return;
  if (s.kind == script_bridge::Settlement::Kind::Callback) {
    // The callback gets the list's elements as its arguments.
    std::vector<JSValueRef> argv;
    JSObjectRef args = JSValueToObject(ctx, converter().toJS(s.value), nullptr);  // keeps them reachable
    // For a value of [null, {"a": 1}] the callback is called as callback(null, {a: 1}).
    const std::size_t n = s.value.size();
    for (std::size_t i = 0; i < n; ++i) argv.push_back(JSObjectGetPropertyAtIndex(ctx, args, i, nullptr));
    call(p->first, argv.size(), argv.data());
  } else if (s.kind == script_bridge::Settlement::Kind::Reject) {
    JsString message(s.message);
    JSValueRef messageValue = JSValueMakeString(ctx, message.get());
    // The rejection becomes an Error with the message, plus code, domain, nativeCode and userInfo,
    // passed to the second function (reject).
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
    // A resolution calls the first function with the single converted value.
    JSValueRef arg = converter().toJS(s.value);
    call(p->first, 1, &arg);
  }
  // Reached by every branch, so each settled entry is unprotected exactly once.
  release(*p);
}

void Engine::afterScript() {
  // While the bridge is active the calls the script queued are flushed; otherwise the script may
  // just have set the bridge up, so attaching is tried.
  if (bridge.active()) {
    bridge.flushQueue();
  } else {
    bridge.attach();
  }
}

void Engine::callScriptModule(const std::string& module, const std::string& method, const Value& args) {
  if (bridge.active()) {
    bridge.callFunction(module, method, args);
    return;
  }
  // Without the bridge only emit with a non-empty array reaches the prelude: ["change", {"x": 1}]
  // emits ("change", {x: 1}), and ["tick"] emits ("tick", null).
  if (module != "RCTDeviceEventEmitter" || method != "emit" || !args.is_array() || args.empty()) return;
  ValueConverter conv = converter();
  JSValueRef argv[] = {conv.toJS(args[0]), conv.toJS(args.size() > 1 ? args[1] : Value())};
  callHook("emit", 2, argv);
}

void Engine::runApplication(const std::string& appKey, const Value& initialProps) {
  if (bridge.active()) {
    // As the phone's root view starts it: the root's tag, and the properties (a map, even
    // when there are none).
    bridge.callFunction(
        "AppRegistry", "runApplication",
        Value::array({appKey, Value{{"rootTag", 1},
                                    {"initialProps", initialProps.is_object() ? initialProps : Value::object()}}}));
    return;
  }
  JsString key(appKey);
  // Unlike the bridge path, initialProps goes to the hook as it is, null included.
  JSValueRef parameters = converter().toJS(Value{{"rootTag", 1}, {"initialProps", initialProps}});
  JSValueRef args[] = {JSValueMakeString(ctx, key.get()), parameters};
  callHook("runApplication", 2, args);
}

void Engine::fireDueTimers() {
  const auto now = Clock::now();
  while (!timers.empty() && timers.begin()->first <= now) {
    const double id = timers.begin()->second;
    // The entry is erased before its hook runs, and begin() is read afresh each pass, so a hook
    // that adds or clears timers leaves no stale iterator.
    timers.erase(timers.begin());
    JSValueRef arg = JSValueMakeNumber(ctx, id);
    callHook("fireTimer", 1, &arg);
  }
  // The bridge's own timer table is used only when a bridge context exists and the bridge is
  // active.
  if (!core.context || !bridge.active()) return;
  TimerTable& table = *core.context->timers;
  const std::vector<double> due = table.takeDue(now);
  if (!due.empty()) bridge.callFunction("JSTimers", "callTimers", Value::array({Value(due)}));
  if (table.sendIdleEvents && now >= nextIdleOffer) {
    // Once a frame (60 a second), the frame's start on the script's performance clock.
    nextIdleOffer = now + std::chrono::microseconds(16667);
    bridge.callFunction("JSTimers", "callIdleCallbacks", Value::array({performanceNowMs()}));
  }
}

std::optional<Clock::time_point> Engine::nextWake() const {
  std::optional<Clock::time_point> next;
  if (!timers.empty()) next = timers.begin()->first;
  if (core.context && bridge.active()) {
    const TimerTable& table = *core.context->timers;
    // The earliest of the prelude's timers, the bridge's timers and the idle offer wins; with none
    // of them due the result stays empty.
    if (auto t = table.nextDeadline(); t && (!next || *t < *next)) next = t;
    if (table.sendIdleEvents && (!next || nextIdleOffer < *next)) next = nextIdleOffer;
  }
  return next;
}

}  // namespace vexari::runtime
