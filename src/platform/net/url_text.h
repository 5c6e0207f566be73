// Small checks on URL texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexari::platform {

// The scheme of an absolute URL (letters, digits, '+', '-', '.', starting with a letter,
// followed by ':'), lower-cased; nothing when the text has none or holds a control character
// or a space.
std::optional<std::string> urlScheme(std::string_view url);

// A "file://" URL for an absolute path, with the characters a URL cannot carry
// percent-encoded.
std::string fileURLForPath(std::string_view absolutePath);

// The path of a "file://" URL (percent-decoded), or nothing for any other URL.
std::optional<std::string> pathForFileURL(std::string_view url);

}  // namespace vexari::platform
