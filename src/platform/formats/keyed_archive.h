// The keyed archive of a text: a property list of the form
//   {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": UID(1)},
//    "$objects": ["$null", <text>]}
// written as a binary property list, read from a binary or XML one. Stateless, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexari::platform {

// The binary property list archiving `text` as its root object; nothing when the text does
// not survive the trip (it holds a NUL character or is not UTF-8).
std::optional<std::string> archiveText(std::string_view text);

// The root text of a keyed archive, also when it is archived in the object form of a mutable
// text ({"$class": ..., "NS.string": <text>}). Nothing for anything else: other root
// objects, a nil root, another archiver, bytes that are not a property list, a list whose
// containers are shared or that decodes to more than PropertyListLimits allows.
std::optional<std::string> unarchiveText(std::string_view bytes);

}  // namespace vexari::platform
