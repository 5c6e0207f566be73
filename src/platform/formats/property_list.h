// Property lists (binary "bplist00" or XML) read into script-style values, with libplist.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/status.h"

namespace vexari::platform {

// How much a property list may decode to. A binary list names its values by reference, so a
// few hundred bytes whose arrays share sub-arrays can stand for billions of values: the
// bounds apply to the values as they would be decoded, every reference expanded, and a
// binary list is measured before anything is decoded.
struct PropertyListLimits {
  std::size_t maxValues = std::size_t{1} << 16;        // containers, keys and scalars
  std::size_t maxDecodedBytes = std::size_t{4} << 20;  // bytes of texts (as UTF-8) and data
  // Whether an array, dictionary or set may be referenced more than once. Writers share
  // equal texts and numbers, but a list that stands for a tree never shares a container.
  bool allowSharedContainers = true;
};

// Dictionaries become maps (keys in file order), arrays lists, strings texts, integers and
// reals numbers, booleans booleans; UIDs become {"CF$UID": n}; dates and data become null.
// Fails, saying why (its message completes "... is refused: "), when the bytes are not a
// property list, refer to themselves, or exceed `limits`.
Result<nlohmann::ordered_json> readPropertyList(std::string_view bytes, const PropertyListLimits& limits = {});

}  // namespace vexari::platform
