// Small URL texts, read by the one URL reader (url.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexari::platform {

// The scheme of an absolute URL (letters, digits, '+', '-', '.', starting with a letter,
// followed by ':'), lower-cased; nothing when the text has none or holds a control character
// or a space. Nothing else of the text is read: "vexari:hello" has a scheme.
std::optional<std::string> urlScheme(std::string_view url);

// A "file://" URL for an absolute path, with the characters a URL cannot carry
// percent-encoded.
std::string fileURLForPath(std::string_view absolutePath);

// The path of a "file:" URL without a host ("file:///tmp/a%20b" is "/tmp/a b"; libcurl's
// local host names "localhost" and "127.0.0.1" count as none), percent-decoded; nothing for
// any other URL, and for one whose path holds an encoded NUL (no file has that name).
std::optional<std::string> pathForFileURL(std::string_view url);

}  // namespace vexari::platform
