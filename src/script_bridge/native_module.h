// The native-module contract: what a native module hands the script runtime and what the
// runtime hands back to it.
//
// A module is a class deriving from NativeModule with these class-level members:
//   static std::string moduleName();          // "" : scripts see the class name
//   static bool requiresMainQueueSetup();     // true: the instance is made on the main thread
//   static std::vector<MethodDescriptor> exportedMethods();
// and it registers itself before `main` with VEXARI_EXPORT_MODULE(ClassName) in its .cpp.
//
// Exported methods are described by a signature text in selector form with argument types:
//   "initKeys:(string)encryptKey :(string)appKey callback:(callback)callback"
// Types: string, number, boolean (C++ std::optional<...>; a script null arrives as nullopt),
// map, array, any (C++ Value; null allowed), and last either callback (C++ Callback) or
// resolve and reject (C++ Resolve, Reject). The selector is the signature without types and
// argument names ("initKeys::callback:"); the script-visible name, when not given, is the
// selector up to its first colon.
//
// Threads: methods run on the module's method queue, one at a time in call order when the
// queue is serial. Callback, Resolve and Reject may be called from any thread; the first call
// of a promise's resolve or reject settles it and later calls do nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/dispatch.h"

namespace vexari::script_bridge {

// A script value: null, boolean, number, text, list, or string-keyed map (keys in order).
using Value = nlohmann::ordered_json;

// The error object of a promise rejection.
struct ErrorObject {
  std::string domain;
  std::int64_t code = 0;
  Value userInfo = Value::object();
};

// What a method hands back to the script.
struct Settlement {
  enum class Kind { Callback, Resolve, Reject };
  Kind kind = Kind::Callback;
  Value value;  // Callback: the list of arguments; Resolve: the value
  std::string code;
  std::string message;
  ErrorObject error;
};

// Settle-once state shared by a method's Callback, or by its Resolve and Reject. When every
// handle is gone without a settlement, `onDrop` runs (on whichever thread let go last), so
// the runtime can release what it holds for the script side.
class Completion {
 public:
  using Deliver = std::function<void(Settlement)>;
  using Drop = std::function<void()>;

  Completion(Deliver deliver, Drop onDrop);
  ~Completion();
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Delivers `s` if nothing was delivered before; answers whether it did.
  bool settle(Settlement s);
  bool settled() const { return settled_.load(); }

 private:
  std::atomic<bool> settled_{false};
  Deliver deliver_;
  Drop onDrop_;
};

// The response function of a callback method: called with one list of values.
class Callback {
 public:
  Callback() = default;
  explicit Callback(std::shared_ptr<Completion> c) : c_(std::move(c)) {}
  static Callback make(std::function<void(Value)> onCall, Completion::Drop onDrop = {});

  // Calls the script's function with the list's elements as arguments (a value that is not
  // a list is passed as the single argument). Only the first call reaches the script.
  void operator()(Value arguments) const;
  explicit operator bool() const { return c_ != nullptr; }

 private:
  std::shared_ptr<Completion> c_;
};

class Resolve {
 public:
  Resolve() = default;
  explicit Resolve(std::shared_ptr<Completion> c) : c_(std::move(c)) {}
  void operator()(Value value) const;
  explicit operator bool() const { return c_ != nullptr; }

 private:
  std::shared_ptr<Completion> c_;
};

class Reject {
 public:
  Reject() = default;
  explicit Reject(std::shared_ptr<Completion> c) : c_(std::move(c)) {}
  void operator()(std::string code, std::string message, ErrorObject error) const;
  explicit operator bool() const { return c_ != nullptr; }

 private:
  std::shared_ptr<Completion> c_;
};

// A promise's two completion functions, sharing one settle-once state.
struct Promise {
  Resolve resolve;
  Reject reject;
  static Promise make(std::function<void(Value)> onResolve,
                      std::function<void(std::string code, std::string message, ErrorObject)> onReject,
                      Completion::Drop onDrop = {});
  explicit operator bool() const { return static_cast<bool>(resolve); }
};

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
  bool isSync = false;    // every method here is asynchronous
  Form form = Form::Plain;
  std::vector<ArgType> argTypes;  // all arguments, completion functions included
  std::vector<std::string> argNames;
  std::function<void(NativeModule&, Invocation&)> invoke;

  // Number of arguments the script passes as values (completion functions excluded).
  std::size_t valueArgCount() const;
};

// Parses a signature text. Answers nothing (and says why in `error`) when it is malformed.
struct ParsedSignature {
  std::string selector;
  std::vector<ArgType> types;
  std::vector<std::string> names;
};
std::optional<ParsedSignature> parseSignature(std::string_view signature, std::string* error);

class NativeModule {
 public:
  virtual ~NativeModule() = default;

  // The queue the module's methods run on. nullptr (the default): the runtime makes a serial
  // queue of the module's own, named after it.
  virtual std::shared_ptr<platform::DispatchQueue> methodQueue() { return nullptr; }

  // Constants that scripts read as read-only properties of the module.
  virtual Value constantsToExport() { return Value::object(); }
};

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

template <class M, class... P, std::size_t... I>
void call(M& self, void (M::*fn)(P...), Invocation& inv, std::index_sequence<I...>) {
  (self.*fn)(ArgTraits<std::remove_cvref_t<P>>::take(inv, I)...);
}

}  // namespace detail

// A descriptor for `fn`, exported as `jsName` ("" : the selector up to its first colon).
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

// A module class as the registry knows it.
struct ModuleClass {
  std::string className;
  std::string (*moduleName)() = nullptr;
  bool (*requiresMainQueueSetup)() = nullptr;
  std::vector<MethodDescriptor> (*exportedMethods)() = nullptr;
  std::unique_ptr<NativeModule> (*create)() = nullptr;

  // The name scripts see: moduleName(), or the class name when that is empty.
  std::string scriptName() const;
};

template <class M>
ModuleClass moduleClassOf(std::string className) {
  return ModuleClass{std::move(className), &M::moduleName, &M::requiresMainQueueSetup, &M::exportedMethods,
                     []() -> std::unique_ptr<NativeModule> { return std::make_unique<M>(); }};
}

void registerModuleClass(ModuleClass cls);

// Registers M once per process, however many times it is constructed.
template <class M>
struct ModuleRegistration {
  explicit ModuleRegistration(const char* className) {
    static platform::OnceToken token;
    std::call_once(token, [className] { registerModuleClass(moduleClassOf<M>(className)); });
  }
};

}  // namespace vexari::script_bridge

// Registers a module class from a static initializer, before `main`. Use once, at namespace
// scope in the module's .cpp (which must be linked as an object, not from an archive).
#define VEXARI_EXPORT_MODULE(Class) \
  static const ::vexari::script_bridge::ModuleRegistration<Class> vexariModuleRegistration_##Class{#Class};
