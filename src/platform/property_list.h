// Property lists (binary "bplist00" or XML) read into script-style values, with libplist.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexari::platform {

// Dictionaries become maps (keys in file order), arrays lists, strings texts, integers and
// reals numbers, booleans booleans; UIDs become {"CF$UID": n}; dates and data become null.
// Answers nothing when the bytes are not a property list.
std::optional<nlohmann::ordered_json> readPropertyList(std::string_view bytes);

}  // namespace vexari::platform
