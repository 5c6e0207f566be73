// Helper: JSON text to map and back. Neither operation fails outward: text that does not
// parse to a JSON object reads as the empty map, and a map that JSON cannot carry writes as
// the fixed text "无法解析出JSONString" (which is not JSON), also printed as one line on
// standard output. No fields; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "script_bridge/native_module.h"

namespace vexari::envelope {

class Helper {
 public:
  Helper() = default;

  // The object that `jsonText` holds; the empty map when it is not JSON or its top level is
  // not an object (a list, a number, ...).
  script_bridge::Value convertJSONStrToDictionary(std::string_view jsonText) const;

  // The compact JSON text of `map` (members in the map's order). A value that is not a map,
  // or a map holding a NaN or infinite number, a text that is not valid UTF-8 or binary data,
  // gives "无法解析出JSONString".
  std::string convertDictionaryToJSONStr(const script_bridge::Value& map) const;
};

}  // namespace vexari::envelope
