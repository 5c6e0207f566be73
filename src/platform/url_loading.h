// Synchronous URL loading over libcurl: GET with header fields, redirects followed, content
// decoded (gzip, deflate, br), a time-out, and connection reuse per thread. Only http and
// https are allowed, also as redirect targets.
//
// Threads: any thread; each thread keeps its own connection cache, so a worker that loads
// many addresses of one host reuses its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexari::platform {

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

struct URLRequest {
  std::string url;
  HeaderFields headers;
  std::chrono::milliseconds timeout{30000};
  std::size_t maxBodyBytes = 256u << 20;  // a larger body fails the load
};

struct URLResponse {
  long statusCode = 0;
  HeaderFields headers;  // of the final response, after redirects
  std::string body;
  std::string url;  // the final address
};

// The response (whatever its status code), or nothing with the reason in `error`.
std::optional<URLResponse> sendSynchronousRequest(const URLRequest& request, std::string* error = nullptr);

}  // namespace vexari::platform
