/*
 * Reads a property list with libplist into an ordered JSON value. readPropertyList parses the
 * bytes and owns the root through PlistPtr, so the tree is freed on every return. toJson then
 * walks it recursively, mapping each node type and freeing the strings and iterator libplist
 * allocates. Node types without a case, and subtrees nested deeper than 256 levels, become null
 * while the rest is kept.
 */
#include "platform/property_list.h"

#include <plist/plist.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace vexari::platform {
namespace {

using Json = nlohmann::ordered_json;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

Json toJson(plist_t node, int depth) {
  if (depth > 256) return nullptr;  // a hostile file cannot recurse us off the stack
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      Json out = Json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // A null key marks the end of the dictionary; a repeated key overwrites the earlier value
        // in its first position.
        if (key == nullptr) break;
        out[key] = toJson(value, depth + 1);
        free(key);
      }
      free(it);
      return out;
    }
    case PLIST_ARRAY: {
      Json out = Json::array();
      const uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) out.push_back(toJson(plist_array_get_item(node, i), depth + 1));
      return out;
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      Json out = s ? Json(s) : Json("");
      free(s);
      return out;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // libplist stores negative integers as their two's complement in the same node type.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(v);
      // Values up to INT64_MAX stay unsigned; a stored -1 reads as 18446744073709551615 and the
      // check above turns it back into -1.
      return v;
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return v;
    }
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return v != 0;
    }
    case PLIST_UID: {
      uint64_t v = 0;
      plist_get_uid_val(node, &v);
      return Json{{"CF$UID", v}};
    }
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<nlohmann::ordered_json> readPropertyList(std::string_view bytes) {
  // Empty input is refused, and the length must fit libplist's 32-bit size parameter.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  // The parse's return code is not read; a null root is what marks bytes that are not a property
  // list.
  if (raw == nullptr) return std::nullopt;
  PlistPtr root(raw);
  return toJson(root.get(), 0);
}

}  // namespace vexari::platform
