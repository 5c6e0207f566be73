#include "platform/net/url_loading.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <mutex>
#include <vector>

namespace vexari::platform {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

namespace {

void initialiseOnce();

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
    initialiseOnce();
    handle_ = curl_easy_init();
  }
  ~ThreadHandle() {
    if (handle_) curl_easy_cleanup(handle_);
  }
  CURL* get() { return handle_; }

 private:
  CURL* handle_ = nullptr;
};

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// The request's header fields as libcurl lines. A field whose name or value holds CR or LF
// would smuggle further header lines into the request, so it is left out; an empty value is
// written "Name;", which libcurl sends as an empty field (plain "Name:" would remove it).
curl_slist* headerLines(const HeaderFields& fields) {
  curl_slist* lines = nullptr;
  for (const auto& [name, value] : fields.all()) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) continue;
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    lines = curl_slist_append(lines, line.c_str());
  }
  return lines;
}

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
  curl_easy_reset(curl);  // options only; the connection cache stays

  URLResponse response;
  Transfer transfer{&response, request.maxBodyBytes};
  curl_slist* headers = headerLines(request.headers);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Under SameHostSecure each hop is checked here before it is followed.
  const bool checkHops = request.redirects != RedirectPolicy::Any;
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
  for (int hop = 0;; ++hop) {
    rc = curl_easy_perform(curl);
    if (rc != CURLE_OK || !checkHops) break;
    char* next = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) break;  // not a redirect: this is the response
    const std::string target = next;
    refusal = redirectRefusal(request.redirects, current, target);
    if (refusal.empty() && hop == 10) refusal = "more than 10 redirects";
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (refusal.empty() && left.count() <= 0) refusal = "timed out following redirects";
    if (!refusal.empty()) break;
    current = target;
    response.body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (!refusal.empty()) {
    if (error) *error = "refused " + refusal;
    return std::nullopt;
  }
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
  response.url = finalURL ? finalURL : current;
  return response;
}

// ---------------------------------------------------------------------------------------
// Streaming loads.

namespace {

constexpr long kMaxRedirects = 10;

// DNS answers and TLS sessions are shared by every stream (libcurl locks them through the
// callbacks below). Connections are not: libcurl does not support one connection cache used
// by concurrent threads, so each pooled Loader keeps its own and the pool hands the most
// recently returned Loader out first, whose connection is the likeliest to be warm.
class Share {
 public:
  // Never destroyed, like the pool below: server workers may still be loading during exit.
  static Share& instance() {
    static auto* share = new Share;
    return *share;
  }
  CURLSH* get() { return share_; }

 private:
  Share() {
    initialiseOnce();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::mutex locks_[kLocks];
};

// A multi handle with its one easy handle. The multi handle owns the connection cache.
struct Loader {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Loader() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Loader() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;
};

class LoaderPool {
 public:
  static LoaderPool& instance() {
    static auto* pool = new LoaderPool;
    return *pool;
  }
  std::unique_ptr<Loader> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto loader = std::move(idle_.back());
        idle_.pop_back();
        return loader;
      }
    }
    initialiseOnce();
    auto loader = std::make_unique<Loader>();
    if (loader->multi == nullptr || loader->easy == nullptr) return nullptr;
    return loader;
  }
  void give(std::unique_ptr<Loader> loader) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(loader));
  }

 private:
  LoaderPool() { Share::instance(); }  // the share outlives every pooled loader
  static constexpr std::size_t kMaxIdle = 32;
  std::mutex mu_;
  std::vector<std::unique_ptr<Loader>> idle_;
};

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoringCase(s.substr(0, prefix.size()), prefix);
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct URLStream::Private {
  std::unique_ptr<Loader> loader;
  curl_slist* headerList = nullptr;
  bool attached = false;  // easy handle added to the multi handle

  std::string url;  // the address of the current hop
  long status = 0;
  HeaderFields headers;
  bool headersDone = false;  // the final response's header fields are complete
  bool redirecting = false;  // the current hop answered a redirect that will be followed
  std::string redirectTarget;

  bool finished = false;  // the current hop's transfer ended
  CURLcode result = CURLE_OK;

  std::optional<std::uint64_t> bodyLength;
  std::string pending;             // body bytes that arrived before readBody
  const BodySink* sink = nullptr;  // set while readBody runs
  bool sinkCancelled = false;
  bool bodyRead = false;
  std::uint64_t delivered = 0;  // body bytes received so far

  // libcurl's low-speed check averages over its last few seconds, so after a burst of bytes
  // a silent origin would hold the load for up to five seconds past the stall time-out; the
  // silence since the last byte is timed here as well.
  std::chrono::steady_clock::duration stallTimeout{};
  std::optional<std::chrono::steady_clock::time_point> lastByte;

  ~Private() {
    release();  // an unfinished transfer's connection is closed by libcurl
    curl_slist_free_all(headerList);
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* p = static_cast<Private*>(user);
    const size_t n = size * count;
    p->lastByte = std::chrono::steady_clock::now();
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
      p->headers.clear();
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(p->loader->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 100 && status < 200) return n;  // an interim response; the real one follows
      p->status = status;
      // libcurl resolves the target only once the transfer ends; open() reads it then.
      if (isRedirectStatus(status) && p->headers.value("Location")) {
        p->redirecting = true;
      } else {
        p->headersDone = true;
        p->bodyLength = p->announcedLength();
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      p->headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return n;
  }

  // The Content-Length of the final response when the body arrives as sent.
  std::optional<std::uint64_t> announcedLength() const {
    if (const auto coding = headers.value("Content-Encoding"); coding && !coding->empty() && *coding != "identity") {
      return std::nullopt;  // libcurl decodes it: the length counts the coded bytes
    }
    if (headers.value("Transfer-Encoding")) return std::nullopt;
    curl_off_t length = -1;
    if (curl_easy_getinfo(loader->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
  }

  // Hands the handles back to the pool as soon as the body is complete, so that the next
  // load reuses the connection even while this stream's owner is still finishing up.
  void release() {
    if (!loader) return;
    detach();
    curl_easy_setopt(loader->easy, CURLOPT_HTTPHEADER, nullptr);
    LoaderPool::instance().give(std::move(loader));
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* p = static_cast<Private*>(user);
    const size_t n = size * count;
    p->lastByte = std::chrono::steady_clock::now();
    if (p->redirecting) return n;  // the body of a redirect is of no use
    p->delivered += n;
    // Before readBody, and for the last chunk of a body of known length: kept until the
    // transfer has ended and the handles are back in the pool, so that whoever the bytes
    // reach finds the connection free for the next load.
    if (p->sink == nullptr || (p->bodyLength && p->delivered == *p->bodyLength)) {
      p->pending.append(data, n);
      return n;
    }
    const bool accepted = (*p->sink)(data, n);
    p->lastByte = std::chrono::steady_clock::now();  // time spent by a slow receiver is no stall
    if (!accepted) {
      p->sinkCancelled = true;
      return 0;  // stops the transfer
    }
    return n;
  }

  // Prepares the easy handle for one hop and adds it to the multi handle.
  bool begin(const URLRequest& request, std::string* error) {
    CURL* easy = loader->easy;
    curl_easy_reset(easy);  // options only; the multi handle keeps the connections
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, Share::instance().get());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, to check each target
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(1, request.stallTimeout.count())));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Private::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Private::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    stallTimeout = std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), request.stallTimeout);
    lastByte.reset();
    status = 0;
    headers.clear();
    redirecting = false;
    finished = false;
    result = CURLE_OK;
    if (curl_multi_add_handle(loader->multi, easy) != CURLM_OK) {
      if (error) *error = "cannot start the transfer";
      return false;
    }
    attached = true;
    return true;
  }

  // Runs the transfer until `done()` holds or the hop's transfer ends.
  template <typename Done>
  void pump(Done done) {
    while (!finished && !done()) {
      int running = 0;
      const CURLMcode rc = curl_multi_perform(loader->multi, &running);
      if (rc != CURLM_OK) {
        finished = true;
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(loader->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (finished || done()) break;
      int waitMs = 1000;
      if (lastByte) {
        const auto left = *lastByte + stallTimeout - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
          finished = true;
          result = CURLE_OPERATION_TIMEDOUT;
          break;
        }
        waitMs = static_cast<int>(
            std::min<long long>(waitMs, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
      curl_multi_poll(loader->multi, nullptr, 0, waitMs, nullptr);
    }
  }

  void detach() {
    if (attached) curl_multi_remove_handle(loader->multi, loader->easy);
    attached = false;
  }
};

URLStream::URLStream(std::unique_ptr<Private> p) : p_(std::move(p)) {}
URLStream::~URLStream() = default;

std::unique_ptr<URLStream> URLStream::open(const URLRequest& request, std::string* error) {
  auto p = std::make_unique<Private>();
  p->loader = LoaderPool::instance().take();
  if (!p->loader) {
    if (error) *error = "cannot initialise libcurl";
    return nullptr;
  }
  p->headerList = headerLines(request.headers);
  p->url = request.url;
  for (long hop = 0;; ++hop) {
    if (!startsWithIgnoringCase(p->url, "http://") && !startsWithIgnoringCase(p->url, "https://")) {
      if (error) *error = "not an http or https address: " + p->url;
      return nullptr;
    }
    if (!p->begin(request, error)) return nullptr;
    p->pump([&] { return p->headersDone; });
    if (p->headersDone) return std::unique_ptr<URLStream>(new URLStream(std::move(p)));
    if (!p->finished || p->result != CURLE_OK || !p->redirecting) {
      if (error) {
        *error = p->result != CURLE_OK ? std::string(curl_easy_strerror(p->result)) : "no response from " + p->url;
      }
      return nullptr;
    }
    char* target = nullptr;
    if (curl_easy_getinfo(p->loader->easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) {
      if (error) *error = "a redirect without a usable target from " + p->url;
      return nullptr;
    }
    p->redirectTarget = target;
    p->detach();
    // The redirect's transfer ended; follow it unless it leaves https for http.
    if (hop + 1 > kMaxRedirects) {
      if (error) *error = "more than " + std::to_string(kMaxRedirects) + " redirects";
      return nullptr;
    }
    if (startsWithIgnoringCase(p->url, "https://") && startsWithIgnoringCase(p->redirectTarget, "http://")) {
      if (error) *error = "refused to follow a redirect from https to http: " + p->redirectTarget;
      return nullptr;
    }
    p->url = p->redirectTarget;
  }
}

long URLStream::statusCode() const {
  return p_->status;
}
const HeaderFields& URLStream::headers() const {
  return p_->headers;
}
const std::string& URLStream::url() const {
  return p_->url;
}

std::optional<std::uint64_t> URLStream::bodyLength() const {
  return p_->bodyLength;
}

bool URLStream::readBody(const BodySink& sink, std::string* error) {
  if (p_->bodyRead) {
    if (error) *error = "the body was already read";
    return false;
  }
  p_->bodyRead = true;
  const auto flush = [&] {
    if (p_->pending.empty()) return true;
    std::string bytes;
    bytes.swap(p_->pending);
    return sink(bytes.data(), bytes.size());
  };
  if (!p_->finished && !flush()) {
    if (error) *error = "the receiver stopped the load";
    return false;
  }
  p_->sink = &sink;
  p_->pump([] { return false; });
  p_->sink = nullptr;
  if (p_->result != CURLE_OK) {
    if (error) *error = p_->sinkCancelled ? "the receiver stopped the load" : curl_easy_strerror(p_->result);
    return false;
  }
  p_->release();
  if (!flush()) {
    if (error) *error = "the receiver stopped the load";
    return false;
  }
  return true;
}

}  // namespace vexari::platform
