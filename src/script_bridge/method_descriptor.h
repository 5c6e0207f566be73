// Method export: how a native module describes the methods scripts may call.
//
// Exported methods are described by a signature text in selector form with argument types:
//   "initKeys:(string)encryptKey :(string)appKey callback:(callback)callback"
// Types: string, number, boolean (C++ std::optional<...>; a script null arrives as nullopt),
// map, array, any (C++ Value; null allowed), and last either callback (C++ Callback) or
// resolve and reject (C++ Resolve, Reject). The selector is the signature without types and
// argument names ("initKeys::callback:"); the script-visible name, when not given, is the
// selector up to its first colon.
//
// A synchronous method (exportSyncMethod) takes value arguments only and returns a Value: it
// runs on the script engine's thread, at the call, and the script gets its result directly.
// Keep such methods short: the script waits for them.
//
// Descriptors are values, made before `main` and read from any thread afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/status.h"
#include "script_bridge/completion.h"
#include "script_bridge/value.h"

namespace vexari::script_bridge {

enum class ArgType { String, Number, Boolean, Map, Array, Any, Callback, Resolve, Reject };
std::string_view argTypeName(ArgType t);

// One call of an exported method: the script arguments (callback and promise functions not
// included) and the completion handles.
struct Invocation {
  std::vector<Value> args;
  Callback callback;
  Promise promise;
};

class NativeModule;

struct MethodDescriptor {
  enum class Form { Plain, Callback, Promise };

  std::string jsName;     // script-visible name
  std::string selector;   // e.g. "initKeys::callback:"
  std::string signature;  // selector with argument types and names
  bool isSync = false;    // true: invokeSync runs it on the engine thread and answers its value
  Form form = Form::Plain;
  std::vector<ArgType> argTypes;  // all arguments, completion functions included
  std::vector<std::string> argNames;
  std::function<void(NativeModule&, Invocation&)> invoke;
  std::function<Value(NativeModule&, Invocation&)> invokeSync;  // synchronous methods only
  // Takes whatever the script passes: a missing argument arrives as null, extra ones are
  // dropped, and a value of another type arrives as that type's absent value (nullopt for a
  // text, the value itself for a map, which the method may ignore). For entry points that
  // must accept anything rather than throw at the call site.
  bool acceptsAnyArguments = false;

  // Number of arguments the script passes as values (completion functions excluded).
  std::size_t valueArgCount() const;
};

// Parses a signature text; fails, saying why, when it is malformed.
struct ParsedSignature {
  std::string selector;
  std::vector<ArgType> types;
  std::vector<std::string> names;
};
platform::Result<ParsedSignature> parseSignature(std::string_view signature);

namespace detail {

template <class T>
struct ArgTraits;  // which ArgTypes a C++ parameter type accepts, and how to take it

template <>
struct ArgTraits<std::optional<std::string>> {
  static bool accepts(ArgType t) { return t == ArgType::String; }
  static std::optional<std::string> take(Invocation& inv, std::size_t i) {
    const Value& v = inv.args[i];
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
  }
};
template <>
struct ArgTraits<std::optional<double>> {
  static bool accepts(ArgType t) { return t == ArgType::Number; }
  static std::optional<double> take(Invocation& inv, std::size_t i) {
    const Value& v = inv.args[i];
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
  }
};
template <>
struct ArgTraits<std::optional<bool>> {
  static bool accepts(ArgType t) { return t == ArgType::Boolean; }
  static std::optional<bool> take(Invocation& inv, std::size_t i) {
    const Value& v = inv.args[i];
    if (v.is_boolean()) return v.get<bool>();
    return std::nullopt;
  }
};
template <>
struct ArgTraits<Value> {
  static bool accepts(ArgType t) { return t == ArgType::Map || t == ArgType::Array || t == ArgType::Any; }
  static Value take(Invocation& inv, std::size_t i) { return std::move(inv.args[i]); }
};
template <>
struct ArgTraits<Callback> {
  static bool accepts(ArgType t) { return t == ArgType::Callback; }
  static Callback take(Invocation& inv, std::size_t) { return inv.callback; }
};
template <>
struct ArgTraits<Resolve> {
  static bool accepts(ArgType t) { return t == ArgType::Resolve; }
  static Resolve take(Invocation& inv, std::size_t) { return inv.promise.resolve; }
};
template <>
struct ArgTraits<Reject> {
  static bool accepts(ArgType t) { return t == ArgType::Reject; }
  static Reject take(Invocation& inv, std::size_t) { return inv.promise.reject; }
};

// Builds the descriptor fields from the signature; aborts the process with a clear message
// when the signature is malformed or does not fit the C++ parameter types: that is a fault
// of the module's source, found by any run, before `main`.
MethodDescriptor describe(std::string jsName, std::string_view signature, bool (*accepts[])(ArgType),
                          std::size_t paramCount);

template <class M, class R, class... P, std::size_t... I>
R call(M& self, R (M::*fn)(P...), Invocation& inv, std::index_sequence<I...>) {
  return (self.*fn)(ArgTraits<std::remove_cvref_t<P>>::take(inv, I)...);
}

// Aborts, as describe() does, when a synchronous method's signature has completion functions.
void requireValueArgumentsOnly(const MethodDescriptor& d);

}  // namespace detail

// A descriptor for `fn`, a method of the NativeModule subclass M, exported as `jsName` ("" :
// the selector up to its first colon).
template <class M, class... P>
MethodDescriptor exportMethod(std::string jsName, std::string_view signature, void (M::*fn)(P...)) {
  static_assert(std::is_base_of_v<NativeModule, M>);
  bool (*accepts[sizeof...(P) + 1])(ArgType) = {&detail::ArgTraits<std::remove_cvref_t<P>>::accepts..., nullptr};
  MethodDescriptor d = detail::describe(std::move(jsName), signature, accepts, sizeof...(P));
  d.invoke = [fn](NativeModule& module, Invocation& inv) {
    detail::call(static_cast<M&>(module), fn, inv, std::index_sequence_for<P...>{});
  };
  return d;
}

// The same for a method that takes whatever the script passes (see acceptsAnyArguments).
template <class M, class... P>
MethodDescriptor exportMethodAcceptingAnyArguments(std::string jsName, std::string_view signature,
                                                   void (M::*fn)(P...)) {
  MethodDescriptor d = exportMethod(std::move(jsName), signature, fn);
  d.acceptsAnyArguments = true;
  return d;
}

// A descriptor for the synchronous method `fn` (see the top of this file): its signature
// names value arguments only.
template <class M, class... P>
MethodDescriptor exportSyncMethod(std::string jsName, std::string_view signature, Value (M::*fn)(P...)) {
  static_assert(std::is_base_of_v<NativeModule, M>);
  bool (*accepts[sizeof...(P) + 1])(ArgType) = {&detail::ArgTraits<std::remove_cvref_t<P>>::accepts..., nullptr};
  MethodDescriptor d = detail::describe(std::move(jsName), signature, accepts, sizeof...(P));
  detail::requireValueArgumentsOnly(d);
  d.isSync = true;
  d.invokeSync = [fn](NativeModule& module, Invocation& inv) -> Value {
    return detail::call(static_cast<M&>(module), fn, inv, std::index_sequence_for<P...>{});
  };
  // Called without waiting for its value (an asynchronous call), it still runs, and its value
  // is dropped.
  d.invoke = [fn](NativeModule& module, Invocation& inv) {
    (void)detail::call(static_cast<M&>(module), fn, inv, std::index_sequence_for<P...>{});
  };
  return d;
}

}  // namespace vexari::script_bridge
