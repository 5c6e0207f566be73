#include "platform/formats/keyed_archive.h"

#include <plist/plist.h>

#include <cstdint>
#include <memory>

#include "platform/formats/property_list.h"

namespace vexari::platform {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kArchiver = "NSKeyedArchiver";
constexpr uint64_t kVersion = 100000;
// The unarchiver's name for nil; UID 0 always points at it.
constexpr const char* kNull = "$null";

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};

// The object a {"CF$UID": n} reference names in `objects`, or null.
const Json* deref(const Json& objects, const Json& reference) {
  if (!reference.is_object() || reference.size() != 1) return nullptr;
  const auto uid = reference.find("CF$UID");
  if (uid == reference.end() || !uid->is_number_unsigned()) return nullptr;
  const auto index = uid->get<uint64_t>();
  if (index >= objects.size()) return nullptr;
  return &objects[index];
}

// Whether `object` is the keyed form of a text: {"$class": <a class whose chain holds
// NSString>, "NS.string": <text>}, as mutable texts are archived.
const std::string* keyedText(const Json& objects, const Json& object) {
  if (!object.is_object()) return nullptr;
  const auto text = object.find("NS.string");
  const auto classRef = object.find("$class");
  if (text == object.end() || !text->is_string() || classRef == object.end()) return nullptr;
  const Json* cls = deref(objects, *classRef);
  if (cls == nullptr || !cls->is_object()) return nullptr;
  const auto chain = cls->find("$classes");
  if (chain == cls->end() || !chain->is_array()) return nullptr;
  for (const auto& name : *chain)
    if (name == "NSString") return &text->get_ref<const std::string&>();
  return nullptr;
}

}  // namespace

std::optional<std::string> archiveText(std::string_view text) {
  std::unique_ptr<void, PlistFree> root(plist_new_dict());
  plist_dict_set_item(root.get(), "$archiver", plist_new_string(kArchiver));
  plist_dict_set_item(root.get(), "$version", plist_new_uint(kVersion));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(1));
  plist_dict_set_item(root.get(), "$top", top);
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string(kNull));
  const std::string owned(text);  // libplist takes NUL-terminated texts
  plist_array_append_item(objects, plist_new_string(owned.c_str()));
  plist_dict_set_item(root.get(), "$objects", objects);

  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.get(), &bytes, &length);
  if (bytes == nullptr) return std::nullopt;
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  // A NUL would cut the text short, and libplist recodes invalid UTF-8 in its own way:
  // what does not read back unchanged is not handed out as the archive of `text`.
  if (unarchiveText(out) != text) return std::nullopt;
  return out;
}

std::optional<std::string> unarchiveText(std::string_view bytes) {
  // An archive names its objects by UID; its lists never share a container, so one that
  // does is not an archive (and may be built to expand a few bytes into gigabytes).
  PropertyListLimits limits;
  limits.allowSharedContainers = false;
  const auto plist = readPropertyList(bytes, limits);
  if (!plist || !plist->is_object()) return std::nullopt;
  const Json& archive = *plist;
  const auto archiver = archive.find("$archiver");
  const auto top = archive.find("$top");
  const auto objects = archive.find("$objects");
  if (archiver == archive.end() || *archiver != kArchiver) return std::nullopt;
  if (top == archive.end() || !top->is_object() || objects == archive.end() || !objects->is_array())
    return std::nullopt;
  const auto rootRef = top->find("root");
  if (rootRef == top->end()) return std::nullopt;
  const Json* root = deref(*objects, *rootRef);
  if (root == nullptr) return std::nullopt;
  if (root->is_string()) {
    if (*root == kNull) return std::nullopt;
    return root->get<std::string>();
  }
  if (const std::string* text = keyedText(*objects, *root)) return *text;
  return std::nullopt;
}

}  // namespace vexari::platform
