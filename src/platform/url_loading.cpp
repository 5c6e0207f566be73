/*
 * Loads one http or https address per call on the calling thread's own libcurl handle, filling a
 * URLResponse through two callbacks: onHeader keeps the latest response's header fields and onBody
 * appends the body up to a byte limit. Under SameHostSecure, curl's own redirect following is off.
 * sendSynchronousRequest then takes each hop itself, asking redirectRefusal first and sharing one
 * deadline across all hops.
 */
#include "platform/url_loading.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace vexari::platform {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts keep std::tolower defined for bytes above 127, which a signed char would pass as
    // negative values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Also strips CR and LF at the end, since curl hands header lines over with their line ending:
// "Type: text/html\r\n" split at the colon yields "Type" and "text/html".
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
    // curl_global_init runs once per process, before any thread's first handle; curl_easy_init may
    // still give null, which sendSynchronousRequest reports.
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

// Returning less than n makes curl abort with a write error. With a 10-byte limit, 6 bytes kept
// and a 5-byte chunk, 11 exceeds the limit, so the chunk is refused and tooLarge records why.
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
  // Every header line arrives here, the status line and the closing blank line included. A status
  // line restarts the list so only the final response's fields remain, and the blank line has no
  // colon and is skipped.
  if (line.substr(0, 5) == "HTTP/") {
    t->response->headers.clear();  // a new response (after a redirect or a 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response->headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

// The scheme and host of an absolute URL, lower-cased by curl's parser; nothing when it
// does not parse.
std::optional<std::pair<std::string, std::string>> schemeAndHost(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> result;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string h = host;
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    result.emplace(scheme, std::move(h));
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return result;
}

}  // namespace

std::string redirectRefusal(RedirectPolicy policy, const std::string& from, const std::string& to) {
  if (policy == RedirectPolicy::Any) return {};
  const auto a = schemeAndHost(from);
  const auto b = schemeAndHost(to);
  if (!a || !b) return "a redirect to an address that does not parse (" + to + ")";
  if (a->second != b->second) return "a redirect to another host (" + to + ")";
  if (a->first == "https" && b->first != "https") return "a redirect from https to " + b->first + " (" + to + ")";
  return {};
}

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
  // curl_easy_reset drops the previous load's options and callbacks but keeps the handle's open
  // connections.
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
  // Under SameHostSecure each hop is checked here before it is followed.
  const bool checkHops = request.redirects != RedirectPolicy::Any;
  // With hops checked, curl stops at each redirect and reports its target through
  // CURLINFO_REDIRECT_URL; MAXREDIRS only matters under Any.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, checkHops ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  std::string current = request.url;
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  std::string refusal;
  CURLcode rc = CURLE_OK;
  // hop counts the redirects already followed: hop k loads the k-th target, and a response that
  // redirects again at hop 10 is refused, so at most 10 redirects are followed.
  for (int hop = 0;; ++hop) {
    rc = curl_easy_perform(curl);
    if (rc != CURLE_OK || !checkHops) break;
    char* next = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) break;  // not a redirect: this is the response
    const std::string target = next;
    refusal = redirectRefusal(request.redirects, current, target);
    if (refusal.empty() && hop == 10) refusal = "more than 10 redirects";
    // left is the rest of the one deadline; it must be positive before it becomes the next hop's
    // time-out, as curl reads 0 as no time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (refusal.empty() && left.count() <= 0) refusal = "timed out following redirects";
    if (!refusal.empty()) break;
    current = target;
    // The redirect response's own body was already written into response and is dropped so only
    // the final body remains.
    response.body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  // A refusal is reported ahead of curl's result, although the last perform succeeded.
  if (!refusal.empty()) {
    if (error) *error = "refused " + refusal;
    return std::nullopt;
  }
  if (rc != CURLE_OK) {
    // An oversized body surfaces as curl's write error, so tooLarge swaps in a message naming the
    // limit.
    if (error) {
      *error = transfer.tooLarge ? "response body larger than " + std::to_string(request.maxBodyBytes) + " bytes"
                                 : std::string(curl_easy_strerror(rc));
    }
    return std::nullopt;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.statusCode);
  char* finalURL = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &finalURL);
  response.url = finalURL ? finalURL : current;
  return response;
}

}  // namespace vexari::platform
