#include "platform/url_loading.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace vexari::platform {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One easy handle per thread: curl keeps that handle's connections open between loads.
class ThreadHandle {
 public:
  ThreadHandle() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
  }
  ~ThreadHandle() {
    if (handle_) curl_easy_cleanup(handle_);
  }
  CURL* get() { return handle_; }

 private:
  CURL* handle_ = nullptr;
};

struct Transfer {
  URLResponse* response;
  std::size_t limit;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->response->body.size() + n > t->limit) {
    t->tooLarge = true;
    return 0;  // stops the transfer
  }
  t->response->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    t->response->headers.clear();  // a new response (after a redirect or a 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response->headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

}  // namespace

std::optional<std::string> HeaderFields::value(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalsIgnoringCase(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<URLResponse> sendSynchronousRequest(const URLRequest& request, std::string* error) {
  thread_local ThreadHandle thread;
  CURL* curl = thread.get();
  if (curl == nullptr) {
    if (error) *error = "cannot initialise libcurl";
    return std::nullopt;
  }
  curl_easy_reset(curl);  // options only; the connection cache stays

  URLResponse response;
  Transfer transfer{&response, request.maxBodyBytes};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers.all()) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    if (error) {
      *error = transfer.tooLarge ? "response body larger than " + std::to_string(request.maxBodyBytes) + " bytes"
                                 : std::string(curl_easy_strerror(rc));
    }
    return std::nullopt;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.statusCode);
  char* finalURL = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &finalURL);
  response.url = finalURL ? finalURL : request.url;
  return response;
}

}  // namespace vexari::platform
