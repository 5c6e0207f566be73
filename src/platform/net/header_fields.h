// HTTP header fields: a list kept in arrival order and looked up without regard to letter
// case, and the reader of a response's header lines as libcurl hands them over.
//
// Values; a HeaderFields is used by one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexari::platform {

// ASCII letters compared without regard to case, as HTTP compares header field names.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Header fields in arrival order, looked up without regard to letter case.
class HeaderFields {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  std::optional<std::string> value(std::string_view name) const;  // the first field of that name
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
  void clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// What one line of a response's header was.
enum class HeaderLine {
  kStatusLine,  // "HTTP/1.1 200 OK": a response begins (after a redirect or a 100 Continue)
  kField,       // "Name: value"
  kEnd,         // the empty line after the fields
  kOther,       // anything else, ignored
};

// Reads one header line (with or without its CR LF) into `fields`: a status line clears them,
// since the fields that count are those of the response that follows; a field is added with
// its name and value trimmed of blanks.
HeaderLine readHeaderLine(std::string_view line, HeaderFields& fields);

}  // namespace vexari::platform
