/*
 * Wraps the non-throwing parse and compactJSON so that both directions always return a value.
 */
#include "envelope/json_dictionary.h"

#include "envelope/value_text.h"

namespace vexari::envelope {

script_bridge::Value Helper::convertJSONStrToDictionary(std::string_view jsonText) const {
  auto parsed = script_bridge::Value::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  // "[1,2]" parses, yet it still yields the empty map.
  if (!parsed.is_object()) return script_bridge::Value::object();  // a failed parse is "discarded"
  return parsed;
}

std::string Helper::convertDictionaryToJSONStr(const script_bridge::Value& map) const {
  std::optional<std::string> json;
  if (map.is_object()) json = compactJSON(map);
  if (json) return *json;
  // Static storage lets the printed line and the returned text share one literal.
  static constexpr char kUnwritable[] = "无法解析出JSONString";
  printLine(kUnwritable);
  return kUnwritable;
}

}  // namespace vexari::envelope
