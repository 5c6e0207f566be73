// JSON text to script values and back: what a native module answers crosses into the engine
// (toJS) and what a script passes crosses out (toValue). For any JSON text the parser takes,
// the value must come back from the engine equal to itself; numbers are compared as the
// doubles the engine holds.
#include <JavaScriptCore/JavaScript.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/js_values.h"

using vexari::script_bridge::Value;

namespace {

JSGlobalContextRef gContext = nullptr;
JSObjectRef gObjectKeys = nullptr;

bool sameValue(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>(), y = b.get<double>();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameValue(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !sameValue(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gContext = JSGlobalContextCreate(nullptr);
  JSStringRef script = JSStringCreateWithUTF8CString("Object.keys");
  JSValueRef keys = JSEvaluateScript(gContext, script, nullptr, nullptr, 0, nullptr);
  JSStringRelease(script);
  gObjectKeys = JSValueToObject(gContext, keys, nullptr);
  JSValueProtect(gContext, gObjectKeys);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Value value = Value::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  vexari::runtime::ValueConverter converter(gContext, gObjectKeys);
  JSValueRef js = converter.toJS(value);
  const auto back = converter.toValue(js);
  // Deep or huge structures are refused on the way out, by design; anything else must cross.
  if (!back.ok()) {
    const std::string error = back.status().message();
    if (error.find("nested too deeply") == std::string::npos && error.find("values to pass") == std::string::npos) {
      std::abort();
    }
    return 0;
  }
  if (!sameValue(value, *back)) std::abort();
  return 0;
}
