// Synchronous URL loading over libcurl: GET with header fields, redirects followed (all of
// them, or for code only those to the same host without leaving https), content decoded
// (gzip, deflate, br), a time-out, and connection reuse per thread. Only http and https
// are allowed, also as redirect targets.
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

// Which redirects a load follows (up to 10 in either case).
enum class RedirectPolicy {
  Any,             // to any http or https address
  SameHostSecure,  // only to the same host (ports may differ), never from https to http:
                   // for code that will be run; any other redirect fails the load
};

struct URLRequest {
  std::string url;
  HeaderFields headers;
  std::chrono::milliseconds timeout{30000};  // for the whole load, redirects included
  std::size_t maxBodyBytes = 256u << 20;     // a larger body fails the load
  RedirectPolicy redirects = RedirectPolicy::Any;
};

struct URLResponse {
  long statusCode = 0;
  HeaderFields headers;  // of the final response, after redirects
  std::string body;
  std::string url;  // the final address
};

// Empty when `policy` lets a load of `from` follow a redirect to `to`; otherwise why not
// ("a redirect to another host (...)").
std::string redirectRefusal(RedirectPolicy policy, const std::string& from, const std::string& to);

// The response (whatever its status code), or nothing with the reason in `error`.
std::optional<URLResponse> sendSynchronousRequest(const URLRequest& request, std::string* error = nullptr);

}  // namespace vexari::platform
