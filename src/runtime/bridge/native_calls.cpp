// The native side of the script's call queue: reading a handed-over queue, checking and
// dispatching each call to its module's queue, and settling the completions it holds.
#include <string>
#include <vector>

#include "runtime/bridge/bridge_numbers.h"
#include "runtime/bridge/react_bridge.h"
#include "runtime/engine.h"

namespace vexari::runtime {
namespace {

using bridge_numbers::arrayLength;
using bridge_numbers::idText;
using bridge_numbers::wholeNumber;
using script_bridge::MethodDescriptor;
using script_bridge::Value;

// Calls that one queue may hold; a longer queue is not a script's own doing.
constexpr double kMaxCallsPerQueue = 1 << 20;

}  // namespace

void ReactBridge::readQueue(JSValueRef queue) {
  JSContextRef ctx = e_.ctx;
  auto part = [&](JSObjectRef q, unsigned i) -> JSObjectRef {
    JSValueRef v = JSObjectGetPropertyAtIndex(ctx, q, i, nullptr);
    return v && JSValueIsArray(ctx, v) ? JSValueToObject(ctx, v, nullptr) : nullptr;
  };
  JSObjectRef q = JSValueIsArray(ctx, queue) ? JSValueToObject(ctx, queue, nullptr) : nullptr;
  JSObjectRef moduleIDs = q ? part(q, 0) : nullptr;
  JSObjectRef methodIDs = q ? part(q, 1) : nullptr;
  JSObjectRef params = q ? part(q, 2) : nullptr;
  if (!moduleIDs || !methodIDs || !params) {
    reportToScript(
        "the native call queue handed over is not [moduleIDs, methodIDs, params, callID]; its calls were "
        "not made");
    return;
  }
  const double count = arrayLength(ctx, moduleIDs);
  if (arrayLength(ctx, methodIDs) != count || arrayLength(ctx, params) != count) {
    reportToScript("the native call queue handed over has lists of different lengths; its calls were not made");
    return;
  }
  if (count > kMaxCallsPerQueue) {
    reportToScript("the native call queue handed over holds " + idText(count) + " calls, more than " +
                   idText(kMaxCallsPerQueue) + " at once; its calls were not made");
    return;
  }
  const auto& modules = e_.core.registry->modules();
  std::vector<bool> touched(modules.size(), false);
  const auto n = static_cast<unsigned>(count);
  for (unsigned i = 0; i < n; ++i) {
    auto moduleID = wholeNumber(ctx, JSObjectGetPropertyAtIndex(ctx, moduleIDs, i, nullptr));
    auto methodID = wholeNumber(ctx, JSObjectGetPropertyAtIndex(ctx, methodIDs, i, nullptr));
    if (!moduleID || *moduleID >= static_cast<double>(modules.size())) {
      reportToScript("native module id " + (moduleID ? idText(*moduleID) : std::string("that is not a number")) +
                     " does not exist; the call was not made");
      continue;
    }
    const auto& module = modules[static_cast<std::size_t>(*moduleID)];
    if (!methodID || *methodID >= static_cast<double>(module.methods.size())) {
      reportToScript("native module " + module.name + " has no method id " +
                     (methodID ? idText(*methodID) : std::string("that is not a number")) + "; the call was not made");
      continue;
    }
    dispatch(static_cast<std::size_t>(*moduleID), static_cast<std::size_t>(*methodID),
             JSObjectGetPropertyAtIndex(ctx, params, i, nullptr), touched);
  }
  // Modules that gather what one batch of calls asks for apply it now, after those calls.
  for (std::size_t i = 0; i < touched.size(); ++i) {
    if (!touched[i]) continue;
    e_.calls.add(modules[i].queue, [instance = modules[i].instance] { instance->batchDidComplete(); });
  }
}

// How many of a call's last arguments are completion ids: two for a promise, one for a
// callback, or two for a callback given a second function for errors after its callback (the
// script's wrapper passes whatever functions it was given; the method answers through the
// first, and the second is let go with it).
std::size_t ReactBridge::completionCount(const MethodDescriptor& method, JSObjectRef params, std::size_t given) {
  JSContextRef ctx = e_.ctx;
  if (method.form == MethodDescriptor::Form::Promise) return 2;
  if (method.form != MethodDescriptor::Form::Callback) return 0;
  if (given == method.valueArgCount() + 2 &&
      wholeNumber(ctx, JSObjectGetPropertyAtIndex(ctx, params, static_cast<unsigned>(given - 1), nullptr)) &&
      wholeNumber(ctx, JSObjectGetPropertyAtIndex(ctx, params, static_cast<unsigned>(given - 2), nullptr))) {
    return 2;
  }
  return 1;
}

// The completion ids at the end of a call's arguments; nullopt (reported) when one is not an
// id or is already waiting for another call.
std::optional<ReactBridge::CallbackIds> ReactBridge::readCallbackIds(JSObjectRef params, std::size_t given,
                                                                     std::size_t completions,
                                                                     const std::string& where) {
  CallbackIds ids{0, std::nullopt};
  std::vector<double> found;
  for (std::size_t k = given - completions; k < given; ++k) {
    auto id = wholeNumber(e_.ctx, JSObjectGetPropertyAtIndex(e_.ctx, params, static_cast<unsigned>(k), nullptr));
    if (!id) {
      reportToScript(where + ": argument " + std::to_string(k + 1) + " must be a callback id; the call was not made");
      return std::nullopt;
    }
    if (waiting_.count(*id) || (!found.empty() && found.front() == *id)) {
      reportToScript(where + ": callback id " + idText(*id) +
                     " is already waiting for another native call; the call was not made");
      return std::nullopt;
    }
    found.push_back(*id);
  }
  if (!found.empty()) ids.first = found[0];
  if (found.size() > 1) ids.second = found[1];
  return ids;
}

// The call's values, each on its own: one that cannot cross is none for a method that accepts
// anything, and refuses the call (reported, false) otherwise.
bool ReactBridge::readArguments(JSObjectRef params, std::size_t values, const MethodDescriptor& method,
                                const std::string& where, std::vector<Value>& args) {
  args.reserve(values);
  ValueConverter converter = e_.converter();
  for (std::size_t k = 0; k < values; ++k) {
    auto value =
        converter.toValueContinuing(JSObjectGetPropertyAtIndex(e_.ctx, params, static_cast<unsigned>(k), nullptr));
    if (!value.ok() && !method.acceptsAnyArguments) {
      reportToScript(where + ": argument " + std::to_string(k + 1) + " is " + value.status().message() +
                     "; the call was not made");
      return false;
    }
    args.push_back(value.ok() ? std::move(value).value() : Value());
  }
  return true;
}

void ReactBridge::dispatch(std::size_t moduleID, std::size_t methodID, JSValueRef paramsValue,
                           std::vector<bool>& touched) {
  JSContextRef ctx = e_.ctx;
  const auto& module = e_.core.registry->modules()[moduleID];
  const MethodDescriptor& method = module.methods[methodID];
  const std::string where = module.name + "." + method.jsName;
  if (!JSValueIsArray(ctx, paramsValue)) {
    reportToScript(where + " was called with arguments that are not a list; the call was not made");
    return;
  }
  JSObjectRef params = JSValueToObject(ctx, paramsValue, nullptr);
  const auto given = static_cast<std::size_t>(arrayLength(ctx, params));
  const std::size_t completions = completionCount(method, params, given);
  if (given < completions || (!method.acceptsAnyArguments && given != method.valueArgCount() + completions)) {
    const std::size_t declared = method.valueArgCount() + (method.form == MethodDescriptor::Form::Promise    ? 2
                                                           : method.form == MethodDescriptor::Form::Callback ? 1
                                                                                                             : 0);
    reportToScript(where + " was called with " + std::to_string(given) + " arguments but expects " +
                   std::to_string(declared) +
                   " arguments. If you haven't changed this method yourself, this usually means that your versions "
                   "of the native code and JavaScript code are out of sync. Updating both should make this error go "
                   "away.");
    return;
  }
  auto ids = readCallbackIds(params, given, completions, where);
  if (!ids) return;
  script_bridge::Invocation invocation;
  if (!readArguments(params, given - completions, method, where, invocation.args)) return;
  if (completions > 0) {
    auto done = completion(*ids);
    if (method.form == MethodDescriptor::Form::Callback) {
      invocation.callback = script_bridge::Callback(done);
    } else {
      invocation.promise = script_bridge::Promise{script_bridge::Resolve(done), script_bridge::Reject(done)};
    }
  }
  const std::string refusal = e_.core.registry->invoke(module, method, std::move(invocation), &e_.calls);
  if (!refusal.empty()) {
    // The completion goes with the refused call, and with it the ids it held.
    reportToScript(refusal);
    return;
  }
  touched[moduleID] = true;
}

std::shared_ptr<script_bridge::Completion> ReactBridge::completion(CallbackIds ids) {
  waiting_.insert(ids.first);
  if (ids.second) waiting_.insert(*ids.second);
  ++pendingCalls_;
  e_.bridgeActive = true;
  auto weak = e_.weakCore;
  return std::make_shared<script_bridge::Completion>(
      [weak, ids](script_bridge::Settlement s) {
        ScriptRuntime::Core::postTo(
            weak, [ids, s = std::move(s)](Engine& en) { en.bridge.settle(ids, s); }, true);
      },
      [weak, ids] {
        ScriptRuntime::Core::postTo(
            weak, [ids](Engine& en) { en.bridge.release(ids); }, true);
      });
}

void ReactBridge::release(CallbackIds ids) {
  waiting_.erase(ids.first);
  if (ids.second) waiting_.erase(*ids.second);
  if (pendingCalls_ > 0) --pendingCalls_;
}

void ReactBridge::settle(CallbackIds ids, const script_bridge::Settlement& s) {
  release(ids);
  switch (s.kind) {
    case script_bridge::Settlement::Kind::Callback:
      invokeCallback(ids.first, s.value);
      break;
    case script_bridge::Settlement::Kind::Resolve:
      invokeCallback(ids.first, Value::array({s.value}));
      break;
    case script_bridge::Settlement::Kind::Reject: {
      // The script's promise wrapper copies these onto the Error it rejects with.
      Value error{{"code", s.code},
                  {"message", s.message},
                  {"domain", s.error.domain},
                  {"nativeCode", s.error.code},
                  {"userInfo", s.error.userInfo}};
      if (ids.second) invokeCallback(*ids.second, Value::array({std::move(error)}));
      break;
    }
  }
}

}  // namespace vexari::runtime
