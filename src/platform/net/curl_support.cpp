#include "platform/net/curl_support.h"

#include <mutex>
#include <string>
#include <string_view>

namespace vexari::platform {
namespace {

bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Status curlFailure(CURLcode code) {
  const char* reason = curl_easy_strerror(code);
  return code == CURLE_OPERATION_TIMEDOUT ? Status::timedOut(reason) : Status::ioError(reason);
}

CurlHeaderList::CurlHeaderList(const HeaderFields& fields) {
  for (const auto& [name, value] : fields.all()) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) continue;
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (curl_slist* longer = curl_slist_append(lines_, line.c_str())) lines_ = longer;
  }
}

}  // namespace vexari::platform
