#include "platform/formats/property_list.h"

#include <glib.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace vexari::platform {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kMaxDepth = 256;  // a hostile file cannot recurse us off the stack

// Measures a binary property list as it would decode, following the object references from
// the top object, without decoding anything: the value count and decoded text and data bytes
// of each object are computed once and reused wherever it is referenced again, so sharing
// costs nothing to measure. Fails on a reference cycle, a reference out of range, a shared
// container where none may be, or a count beyond the limits.
class BinaryPlistMeasure {
 public:
  BinaryPlistMeasure(std::string_view bytes, const PropertyListLimits& limits) : b_(bytes), limits_(limits) {}

  bool withinLimits() {
    constexpr std::size_t kHeader = 8, kTrailer = 32;
    if (b_.size() < kHeader + kTrailer) return false;
    const std::size_t trailer = b_.size() - kTrailer;
    offsetSize_ = static_cast<unsigned char>(b_[trailer + 6]);
    refSize_ = static_cast<unsigned char>(b_[trailer + 7]);
    uint64_t count = 0, top = 0, table = 0;
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || !number(trailer + 8, 8, count) ||
        !number(trailer + 16, 8, top) || !number(trailer + 24, 8, table))
      return false;
    // The offset table lies between the header and the trailer; every object lies before it.
    if (count == 0 || top >= count || table < kHeader || table > trailer || count > (trailer - table) / offsetSize_)
      return false;
    table_ = static_cast<std::size_t>(table);
    objects_.assign(static_cast<std::size_t>(count), {});
    Cost cost;
    return measure(top, 0, cost) && cost.values <= limits_.maxValues && cost.bytes <= limits_.maxDecodedBytes;
  }

 private:
  struct Cost {
    std::size_t values = 0;
    std::size_t bytes = 0;
  };
  struct Object {
    enum State : unsigned char { unseen, open, measured } state = unseen;
    bool container = false;
    Cost cost;
  };

  // The big-endian number of `size` bytes at `at`, within the part before the trailer.
  bool number(std::size_t at, std::size_t size, uint64_t& out) const {
    if (at > b_.size() || size > b_.size() - at) return false;
    out = 0;
    for (std::size_t i = 0; i < size; ++i) out = out << 8 | static_cast<unsigned char>(b_[at + i]);
    return true;
  }

  // The length that follows a marker with low nibble `info`: the nibble itself, or for 0xF
  // an integer object right after the marker. Moves `at` past it.
  bool length(std::size_t& at, unsigned info, uint64_t& out) const {
    if (info != 0xF) {
      out = info;
      return true;
    }
    if (at >= table_) return false;
    const auto marker = static_cast<unsigned char>(b_[at]);
    if (marker >> 4 != 0x1 || (marker & 0xF) > 3) return false;
    const std::size_t size = std::size_t{1} << (marker & 0xF);
    if (!number(at + 1, size, out)) return false;
    at += 1 + size;
    return true;
  }

  // Whether a text of `n` units of `unit` bytes at `at` runs past the objects or holds a NUL.
  // The library asserts (and so ends the process) when it hands out a key or text with a NUL
  // inside, so such a list is refused before it is decoded.
  bool holdsNul(std::size_t at, uint64_t n, std::size_t unit) const {
    if (at > table_ || n > (table_ - at) / unit) return true;
    for (std::size_t i = 0; i < n; ++i) {
      bool zero = true;
      for (std::size_t k = 0; k < unit; ++k) zero = zero && b_[at + i * unit + k] == '\0';
      if (zero) return true;
    }
    return false;
  }

  void add(Cost& into, const Cost& more) const {
    // Saturate just past the limits: the sums never overflow and still compare as too much.
    into.values = std::min(into.values + more.values, limits_.maxValues + 1);
    into.bytes = std::min(into.bytes + more.bytes, limits_.maxDecodedBytes + 1);
  }
  bool tooMuch(const Cost& c) const { return c.values > limits_.maxValues || c.bytes > limits_.maxDecodedBytes; }

  bool measure(uint64_t index, int depth, Cost& into) {
    if (index >= objects_.size() || depth > kMaxDepth) return false;
    Object& object = objects_[static_cast<std::size_t>(index)];
    if (object.state == Object::open) return false;  // a cycle
    if (object.state == Object::measured) {
      if (object.container && !limits_.allowSharedContainers) return false;
      add(into, object.cost);
      return !tooMuch(into);
    }
    object.state = Object::open;
    uint64_t offset = 0;
    if (!number(table_ + static_cast<std::size_t>(index) * offsetSize_, offsetSize_, offset) || offset < 8 ||
        offset >= table_)
      return false;
    std::size_t at = static_cast<std::size_t>(offset);
    const auto marker = static_cast<unsigned char>(b_[at++]);
    const unsigned type = marker >> 4, info = marker & 0xF;
    Cost cost{1, 0};
    uint64_t n = 0;
    switch (type) {
      case 0x0:  // null, booleans, fill
      case 0x1:  // integer
      case 0x2:  // real
      case 0x3:  // date
      case 0x8:  // UID
        break;
      case 0x4:  // data: n bytes
        if (!length(at, info, n)) return false;
        cost.bytes = static_cast<std::size_t>(std::min<uint64_t>(n, limits_.maxDecodedBytes + 1));
        break;
      case 0x5:  // ASCII text: n bytes
        if (!length(at, info, n) || holdsNul(at, n, 1)) return false;
        cost.bytes = static_cast<std::size_t>(std::min<uint64_t>(n, limits_.maxDecodedBytes + 1));
        break;
      case 0x6:  // UTF-16 text: n code units, up to 3 bytes each in UTF-8
        if (!length(at, info, n) || holdsNul(at, n, 2)) return false;
        cost.bytes = static_cast<std::size_t>(std::min<uint64_t>(n, limits_.maxDecodedBytes) * 3);
        break;
      case 0xA:    // array
      case 0xB:    // ordered set
      case 0xC:    // set
      case 0xD: {  // dictionary: n key references, then n value references
        if (!length(at, info, n)) return false;
        const uint64_t refs = type == 0xD ? 2 * n : n;
        if (n > table_ || refs > (table_ - at) / refSize_) return false;
        object.container = true;
        for (uint64_t i = 0; i < refs; ++i) {
          uint64_t child = 0;
          number(at + static_cast<std::size_t>(i) * refSize_, refSize_, child);
          // `object` stays valid across the recursion: objects_ was sized once, up front.
          if (!measure(child, depth + 1, cost)) return false;
        }
        break;
      }
      default:
        return false;
    }
    if (tooMuch(cost)) return false;
    object.state = Object::measured;
    object.cost = cost;
    add(into, cost);
    return !tooMuch(into);
  }

  std::string_view b_;
  const PropertyListLimits& limits_;
  std::size_t offsetSize_ = 0, refSize_ = 0, table_ = 0;
  std::vector<Object> objects_;
};

// What conversion may still spend; it stops at the first value past the limits.
struct Budget {
  std::size_t values;
  std::size_t bytes;
  bool exceeded = false;

  bool spend(std::size_t valueCount, std::size_t byteCount) {
    if (exceeded || valueCount > values || byteCount > bytes) return !(exceeded = true);
    values -= valueCount;
    bytes -= byteCount;
    return true;
  }
};

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

Json toJson(plist_t node, int depth, Budget& budget) {
  if (depth > kMaxDepth || !budget.spend(1, 0)) return nullptr;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      Json out = Json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (key == nullptr) break;
        if (budget.spend(1, std::strlen(key))) out[key] = toJson(value, depth + 1, budget);
        free(key);
        if (budget.exceeded) break;
      }
      free(it);
      return out;
    }
    case PLIST_ARRAY: {
      Json out = Json::array();
      const uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n && !budget.exceeded; ++i)
        out.push_back(toJson(plist_array_get_item(node, i), depth + 1, budget));
      return out;
    }
    case PLIST_STRING: {
      // Not plist_get_string_val: it asserts that the text holds no NUL. The library does
      // not check that a text stored as ASCII is ASCII: a text that is not UTF-8 makes the
      // whole list unreadable, as the JSON values it becomes cannot hold it.
      uint64_t size = 0;
      const char* s = plist_get_string_ptr(node, &size);
      if (s && !g_utf8_validate(s, static_cast<gssize>(size), nullptr)) budget.exceeded = true;
      return s && budget.spend(0, size) ? Json(std::string(s, size)) : Json("");
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // libplist stores negative integers as their two's complement in the same node type.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(v);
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

Result<nlohmann::ordered_json> readPropertyList(std::string_view bytes, const PropertyListLimits& limits) {
  if (bytes.empty()) return Status::invalidArgument("it is empty");
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return Status::tooLarge("it is larger than 4 GiB");
  const auto size = static_cast<uint32_t>(bytes.size());
  // libplist expands every reference of a binary list into a node of its own: measure first.
  if (plist_is_binary(bytes.data(), size) && !BinaryPlistMeasure(bytes, limits).withinLimits()) {
    return Status::invalidArgument(
        "its binary form is malformed, refers to itself, shares a container where none may be shared, or decodes to "
        "more than " +
        std::to_string(limits.maxValues) + " values or " + std::to_string(limits.maxDecodedBytes) + " bytes");
  }
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), size, &raw);
  if (raw == nullptr) return Status::invalidArgument("it is neither a binary nor an XML property list");
  PlistPtr root(raw);
  // XML lists have no references, so their size is bounded by their bytes; the budget holds
  // both forms to the same limits all the same.
  Budget budget{limits.maxValues, limits.maxDecodedBytes};
  Json out = toJson(root.get(), 0, budget);
  if (budget.exceeded) {
    return Status::tooLarge("it decodes to more than " + std::to_string(limits.maxValues) + " values or " +
                            std::to_string(limits.maxDecodedBytes) + " bytes, or nests deeper than it may");
  }
  return out;
}

}  // namespace vexari::platform
