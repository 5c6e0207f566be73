/*
 * Performs one blocking HTTP or HTTPS load on the calling thread's reused curl handle and follows
 * redirects itself. After each transfer, the next address is checked by RedirectChain before
 * curl_easy_perform runs again. All hops share one deadline. Transfer is the state that onBody and
 * onHeader share through curl's data pointers: the response being filled, the body limit, and
 * whether that limit stopped the transfer.
 */
#include "platform/net/url_loading.h"

#include <curl/curl.h>

#include "platform/net/curl_support.h"

namespace vexari::platform {
namespace {

using Clock = std::chrono::steady_clock;

// One easy handle per thread: curl keeps that handle's connections open between loads.
class ThreadHandle {
 public:
  ThreadHandle() {
    initialiseCurl();
    handle_ = curl_easy_init();
  }
  ~ThreadHandle() {
    if (handle_) curl_easy_cleanup(handle_);
  }
  CURL* get() { return handle_; }

 private:
  CURL* handle_ = nullptr;
};

// tooLarge tells a stop at the limit apart from other failures, since a write callback returning 0
// makes curl fail with a write error.
struct Transfer {
  URLResponse* response;
  std::size_t limit;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The whole chunk is refused, never part of it: with a limit of 1000, 900 bytes held and 200
  // arriving, 1100 > 1000 stops the transfer.
  if (t->response->body.size() + n > t->limit) {
    t->tooLarge = true;
    return 0;  // stops the transfer
  }
  t->response->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  // response.headers is not cleared between hops, so lines of every hop's response are read into
  // the same map.
  readHeaderLine(std::string_view(data, n), static_cast<Transfer*>(user)->response->headers);
  return n;
}

}  // namespace

Result<URLResponse> sendSynchronousRequest(const URLRequest& request) {
  thread_local ThreadHandle thread;
  CURL* curl = thread.get();
  if (curl == nullptr) return Status::unavailable("cannot initialise libcurl");
  curl_easy_reset(curl);  // options only; the connection cache stays

  URLResponse response;
  Transfer transfer{&response, request.maxBodyBytes};
  const CurlHeaderList headers(request.headers);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);   // each hop is checked by the redirect rule
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  trustCertificates(curl);

  RedirectChain chain(request.redirects, request.url);
  const auto deadline = Clock::now() + request.timeout;
  auto timeout = request.timeout;
  Status outcome;
  for (;;) {
    // Cleared at each hop so a redirect's body does not precede the final one, and the limit
    // counts only this hop's bytes.
    response.body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, chain.current().c_str());
    // Each hop gets what is left of the one deadline: with 30000 ms and a first hop of 12000 ms,
    // the next gets about 18000 ms.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (const CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) {
      outcome = transfer.tooLarge
                    ? Status::tooLarge("response body larger than " + std::to_string(request.maxBodyBytes) + " bytes")
                    : curlFailure(rc, detail);
      break;
    }
    char* next = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    // With FOLLOWLOCATION off, curl still reports the address a redirect points to, and nothing
    // for any other response.
    if (next == nullptr) break;  // not a redirect: this is the response
    outcome = chain.follow(next);
    if (!outcome.ok()) break;
    timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (timeout.count() <= 0) {
      outcome = Status::timedOut("refused timed out following redirects");
      break;
    }
  }
  // The header list and error buffer are locals that end with this call, so the thread's handle
  // must not keep pointers to them for its next load.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (!outcome.ok()) return outcome;
  // Status code and effective URL come from the last transfer, the final hop.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.statusCode);
  char* finalURL = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &finalURL);
  response.url = finalURL ? finalURL : chain.current();
  return response;
}

}  // namespace vexari::platform
