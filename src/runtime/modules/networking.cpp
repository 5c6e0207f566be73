/*
 * Carries the script's HTTP requests over libcurl. sendRequest answers an id, readRequest turns
 * the query into a Load, and run performs it on a new dispatch queue, where curl's header, write
 * and progress callbacks go to onHeader, receive and the load's aborted flag. respond sends the
 * response event once, receive forwards body pieces, and finish sends what is left and then the
 * completion. loads_, under mu_, holds each load from its registration until run ends, so
 * abortRequest and the destructor can reach it.
 */
#include "runtime/modules/networking.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/rand.h>

#include "platform/files/regular_file.h"
#include "platform/formats/base64.h"
#include "platform/formats/unicode.h"
#include "platform/net/curl_support.h"
#include "platform/net/url_text.h"
#include "platform/threads/dispatch_queue.h"

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(Networking)

using script_bridge::Value;

namespace {

// Empty unless map is an object whose key holds a string; a number under key also reads as "".
std::string text(const Value& map, const char* key) {
  if (!map.is_object()) return {};
  auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> base64Body(std::string in) {
  // Line breaks and spaces are dropped first, so wrapped base64 still decodes; a decoding failure
  // comes back as nullopt and fails the request.
  std::erase_if(in, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
  return platform::base64Decode(in);
}

// Text as UTF-8, each byte that does not belong to a well-formed sequence as U+FFFD.
std::string asText(const std::string& bytes) {
  // Valid input is returned as it is; otherwise each byte that decodeUTF8 cannot start a sequence
  // with (n == 0) becomes one U+FFFD, e.g. "a\xFFb" reads as a, U+FFFD, b.
  if (platform::isValidUTF8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const std::size_t n = platform::decodeUTF8(bytes, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

// A local file the script names by file:// URL or path: regular files only, bounded.
platform::Result<std::string> localFile(const std::string& uri) {
  std::string path = uri;
  if (auto p = platform::pathForFileURL(uri)) path = *p;
  if (path.empty() || path[0] != '/') {
    return platform::Status::invalidArgument("only local files (file:// or an absolute path) can be uploaded: " + uri);
  }
  auto bytes = platform::readRegularFile(AT_FDCWD, path.c_str(), Networking::kMaxUploadBytes);
  if (!bytes) return bytes.status().withContext("cannot read " + path);
  return std::move(bytes).value();
}

bool safeHeader(const std::string& s) {
  // A line break in a name or value would end the header line early and begin another, so fields
  // holding one are dropped wherever this is checked.
  return s.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

struct Networking::Load {
  // A double because the script's numbers are; ids start at 1 and only grow within one module.
  double id = 0;
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::string responseType = "text";
  bool incremental = false;
  long timeoutMs = 0;
  // Atomic because abortRequest and the destructor set it on other threads while the load's thread
  // reads it in its callbacks.
  std::atomic<bool> aborted{false};

  // Filled while loading (the load's own queue).
  long status = 0;
  Value responseHeaders = Value::object();
  bool responded = false;
  std::string received;
  std::string pendingText;  // incomplete UTF-8 at the end of the last piece (incremental text)
  // -1 until respond reads the Content-Length, and it stays -1 when the server sends none; it
  // reaches the script as total.
  curl_off_t total = -1;
  std::string failure;
  Networking* owner = nullptr;
  CURL* easy = nullptr;
};

std::vector<script_bridge::MethodDescriptor> Networking::exportedMethods() {
  using script_bridge::exportMethod;
  auto methods = emitterMethods<Networking>();
  methods.push_back(exportMethod("", "sendRequest:(map)query callback:(callback)callback", &Networking::sendRequest));
  methods.push_back(exportMethod("", "abortRequest:(number)requestID", &Networking::abortRequest));
  methods.push_back(exportMethod("", "clearCookies:(callback)callback", &Networking::clearCookies));
  return methods;
}

Networking::~Networking() {
  std::unique_lock lock(mu_);
  // Each aborted flag makes that load's progress callback stop its transfer; the wait ends when
  // run has erased the last entry from loads_.
  for (auto& [id, load] : loads_) load->aborted = true;
  loadEnded_.wait(lock, [this] { return loads_.empty(); });
}

namespace {

// A multipart/form-data body of the parts the script gave; sets `contentType`. Returns why it
// could not be made, or nullopt.
std::optional<std::string> formDataBody(const Value& parts, std::string& body, std::string& contentType) {
  unsigned char random[12];
  // Each random byte adds one hex digit, taken from its low four bits, so the boundary gets twelve
  // digits after the fixed prefix.
  RAND_bytes(random, sizeof random);
  std::string boundary = "----VexariFormBoundary";
  for (unsigned char b : random) boundary += "0123456789abcdef"[b & 15];
  for (const Value& part : parts) {
    if (!part.is_object()) continue;
    body += "--" + boundary + "\r\n";
    bool hasDisposition = false;
    if (part.contains("headers") && part["headers"].is_object()) {
      for (auto it = part["headers"].begin(); it != part["headers"].end(); ++it) {
        if (!it.value().is_string() || !safeHeader(it.key()) || !safeHeader(it.value().get<std::string>())) continue;
        hasDisposition |= it.key() == "content-disposition";
        body += it.key() + ": " + it.value().get<std::string>() + "\r\n";
      }
    }
    // Without a content-disposition header the part is named by fieldName, e.g. "photo" gives
    // form-data; name="photo".
    if (!hasDisposition) body += "content-disposition: form-data; name=\"" + text(part, "fieldName") + "\"\r\n";
    std::string content;
    // A part with a uri takes its content from a local file and its type as content-type; any
    // other part uses its string, or nothing.
    if (part.contains("uri")) {
      auto file = localFile(text(part, "uri"));
      if (!file) return file.status().message();
      content = std::move(*file);
      if (!text(part, "type").empty()) body += "content-type: " + text(part, "type") + "\r\n";
    } else {
      content = text(part, "string");
    }
    body += "\r\n" + content + "\r\n";
    // The size is checked after each part, so building stops at the first part that crosses
    // kMaxUploadBytes.
    if (body.size() > Networking::kMaxUploadBytes) return "the request's body is larger than 256 MiB";
  }
  body += "--" + boundary + "--\r\n";
  contentType = "multipart/form-data; boundary=" + boundary;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Networking::readRequest(const Value& query, Load& load) {
  load.url = text(query, "url");
  const std::string method = text(query, "method");
  if (!method.empty()) load.method = method;
  // Upper-cased before the check, e.g. "patch" becomes "PATCH"; a method holding a space or a line
  // break fails the request.
  for (char& c : load.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!safeHeader(load.method) || load.method.find(' ') != std::string::npos) return "invalid method";
  if (const std::string type = text(query, "responseType"); !type.empty()) load.responseType = type;
  load.incremental = query.value("incrementalUpdates", false);
  if (auto t = query.find("timeout"); t != query.end() && t->is_number()) {
    const double ms = t->get<double>();
    // A timeout outside the open range 0 to 2147483647 ms means none; fractions are dropped, e.g.
    // 1500.7 becomes 1500 ms.
    load.timeoutMs = ms > 0 && ms < 2147483647.0 ? static_cast<long>(ms) : 0;
  }
  if (auto h = query.find("headers"); h != query.end() && h->is_object()) {
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (!it.value().is_string() && !it.value().is_number()) continue;
      // A numeric value is sent as its JSON text, e.g. 5 as "5"; an empty name or a line break
      // drops the field.
      const std::string value = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
      if (safeHeader(it.key()) && safeHeader(value) && !it.key().empty()) load.headers.emplace_back(it.key(), value);
    }
  }
  const Value data = query.contains("data") && query["data"].is_object() ? query["data"] : Value::object();
  // Only the first body kind present is used, in the order string, base64, uri, formData; data
  // holding none of them sends no body.
  if (data.contains("string")) {
    load.body = text(data, "string");
  } else if (data.contains("base64")) {
    load.body = base64Body(text(data, "base64"));
    if (!load.body) return "the request's base64 body is not base64";
  } else if (data.contains("uri")) {
    auto file = localFile(text(data, "uri"));
    if (!file) return file.status().message();
    load.body = std::move(*file);
  } else if (data.contains("formData") && data["formData"].is_array()) {
    std::string body, contentType;
    if (auto failed = formDataBody(data["formData"], body, contentType)) return failed;
    load.body = std::move(body);
    load.headers.emplace_back("Content-Type", contentType);
  }
  return std::nullopt;
}

void Networking::sendRequest(Value query, script_bridge::Callback callback) {
  auto load = std::make_shared<Load>();
  load->owner = this;
  {
    std::lock_guard lock(mu_);
    load->id = nextId_++;
  }
  // The id is answered before the query is read, so even a request that cannot be sent has an id
  // for its completion event.
  callback(Value::array({load->id}));
  if (!query.is_object()) query = Value::object();
  if (auto why = readRequest(query, *load)) {
    // A request refused here never enters loads_ and gets only this completion, with the reason
    // and timedOut false.
    sendEventWithName("didCompleteNetworkResponse", Value::array({load->id, *why, false}));
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Registered before the load is queued, so abortRequest and the destructor can reach it as
    // soon as run can start.
    loads_[load->id] = load;
  }
  // The module outlives its loads: its destructor waits for them.
  platform::DispatchQueue::create("com.vexari.networking.load")->async([this, load] { run(load); });
}

void Networking::abortRequest(std::optional<double> requestId) {
  std::lock_guard lock(mu_);
  if (!requestId) return;
  // An unknown or finished id is ignored; the flag takes effect at the load's next write or
  // progress callback.
  if (auto it = loads_.find(*requestId); it != loads_.end()) it->second->aborted = true;
}

namespace {

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  const std::string line(data, size * count);
  auto* self = static_cast<std::pair<Value*, long*>*>(userdata);
  Value& headers = *self->first;
  if (line.rfind("HTTP/", 0) == 0) {
    headers = Value::object();  // a new response (after a redirect or a 100 Continue)
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  std::string value = line.substr(colon + 1);
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t\r\n");
  // Leading spaces and tabs and the trailing CRLF are trimmed, e.g. " text/html\r\n" gives
  // "text/html".
  value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  // A repeated name is joined with a comma, e.g. Vary lines "Accept" and "Origin" give "Accept,
  // Origin"; names keep the server's case.
  if (headers.contains(name) && headers[name].is_string()) {
    headers[name] = headers[name].get<std::string>() + ", " + value;
  } else {
    headers[name] = value;
  }
  return size * count;
}

}  // namespace

// Tells the script about the response once, when its body starts or the load ends.
void Networking::respond(Load& load) {
  // Called from receive at the first body piece and from finish on success, so a response without
  // a body still gets its event, and only one.
  if (load.responded) return;
  load.responded = true;
  long status = 0;
  char* finalURL = nullptr;
  curl_easy_getinfo(load.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(load.easy, CURLINFO_EFFECTIVE_URL, &finalURL);
  curl_off_t length = -1;
  curl_easy_getinfo(load.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  load.total = length;
  load.status = status;
  sendEventWithName("didReceiveNetworkResponse",
                    Value::array({load.id, status, load.responseHeaders, finalURL ? finalURL : load.url}));
}

// One piece of the body as it arrives: kept, and sent on at once to an incremental load.
std::size_t Networking::receive(Load& load, const char* data, std::size_t n) {
  // Returning fewer bytes than given makes curl end the transfer with a write error, which finish
  // then reports.
  if (load.aborted || load.received.size() + n > kMaxResponseBytes) return 0;  // ends the transfer
  respond(load);
  load.received.append(data, n);
  if (!load.incremental) return n;
  const double loaded = static_cast<double>(load.received.size());
  const double total = static_cast<double>(load.total);
  // Incremental loads that are not text report only sizes here; finish sends their body whole.
  if (load.responseType != "text" && !load.responseType.empty()) {
    sendEventWithName("didReceiveNetworkDataProgress", Value::array({load.id, loaded, total}));
    return n;
  }
  // Whole UTF-8 characters only: a piece may end inside one.
  std::string piece = load.pendingText + std::string(data, n);
  std::size_t cut = piece.size();
  // Looks back up to three bytes for a lead byte and cuts before it if its sequence is unfinished:
  // for a piece ending in E2 82, back 1 is a continuation byte and back 2 a lead needing 3, so
  // both bytes wait in pendingText.
  for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
    const unsigned char c = static_cast<unsigned char>(piece[piece.size() - back]);
    if ((c & 0xC0) == 0xC0) {
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (need > back) cut = piece.size() - back;
      break;
    }
    if ((c & 0x80) == 0) break;
  }
  load.pendingText = piece.substr(cut);
  // The text passes through asText, so malformed bytes inside a finished piece still read as
  // U+FFFD.
  sendEventWithName("didReceiveNetworkIncrementalData",
                    Value::array({load.id, asText(piece.substr(0, cut)), loaded, total}));
  return n;
}

namespace {

void setRequestOptions(CURL* easy, const Networking::Load& load, curl_slist* headerList, char* errorBuffer) {
  curl_easy_setopt(easy, CURLOPT_URL, load.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 20L);
  // An empty string asks curl to offer and decode every encoding it was built with.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
  if (load.timeoutMs > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, load.timeoutMs);
  platform::trustCertificates(easy);
  if (load.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (load.body || load.method != "GET") {
    if (load.body) {
      // POSTFIELDS points into load.body without a copy, so the body must outlive
      // curl_easy_perform; the Load held by run keeps it alive.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(load.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, load.body->data());
    }
    // POST with a body needs no custom verb; e.g. PUT with a body sends it under PUT, and DELETE
    // without one sends only the verb.
    if (load.method != "POST" || !load.body) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, load.method.c_str());
  }
}

}  // namespace

void Networking::run(const std::shared_ptr<Load>& load) {
  platform::initialiseCurl();
  CURL* easy = curl_easy_init();
  load->easy = easy;
  std::pair<Value*, long*> headerState{&load->responseHeaders, &load->status};
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_slist* headerList = nullptr;
  for (const auto& [name, value] : load->headers) {
    // An empty value is sent as "Name;", which curl sends as an empty header rather than leaving
    // the header out.
    headerList = curl_slist_append(headerList, (name + (value.empty() ? ";" : ": " + value)).c_str());
  }
  setRequestOptions(easy, *load, headerList, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headerState);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, load.get());
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* userdata) -> size_t {
        auto* l = static_cast<Load*>(userdata);
        return l->owner->receive(*l, data, size * count);
      });
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, load.get());
  curl_easy_setopt(
      easy, CURLOPT_XFERINFOFUNCTION, +[](void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        // A nonzero return aborts the transfer, so an abort reaches even a load waiting on a slow
        // server.
        return static_cast<Load*>(userdata)->aborted ? 1 : 0;
      });
  const CURLcode code = load->url.rfind("http://", 0) == 0 || load->url.rfind("https://", 0) == 0
                            ? curl_easy_perform(easy)
                            : CURLE_UNSUPPORTED_PROTOCOL;
  // finish runs before the handle is freed because respond may still read it; the load leaves
  // loads_ only after that.
  finish(*load, code, errorBuffer);
  curl_slist_free_all(headerList);
  curl_easy_cleanup(easy);
  std::lock_guard lock(mu_);
  loads_.erase(load->id);
  loadEnded_.notify_all();
}

// The end of a load: what is left of its body, then its completion (with the error, if any).
void Networking::finish(Load& load, int curlCode, const char* errorBuffer) {
  const auto code = static_cast<CURLcode>(curlCode);
  Value error = nullptr;
  bool timedOut = false;
  // aborted is checked first, since an abort also ends the transfer with a callback error code.
  if (load.aborted) {
    error = "Request aborted";
  } else if (code == CURLE_WRITE_ERROR && load.received.size() >= kMaxResponseBytes) {
    error = "the response body is larger than 256 MiB";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    error = "The request timed out.";
    timedOut = true;
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    error = "unsupported URL (only http and https are fetched): " + load.url;
  } else if (code != CURLE_OK) {
    error = std::string(curl_easy_strerror(code)) + (errorBuffer[0] ? std::string(": ") + errorBuffer : "");
  }
  if (error.is_null()) {
    respond(load);
    const bool textual = load.responseType == "text" || load.responseType.empty();
    if (!load.incremental || !textual) {
      // Incremental loads of binary bodies report progress only; the body comes whole.
      sendEventWithName(
          "didReceiveNetworkData",
          Value::array({load.id, textual ? asText(load.received) : platform::base64Encode(load.received)}));
    } else if (!load.pendingText.empty()) {
      // An incremental text load has already sent its pieces; only bytes held back as an
      // unfinished character remain, and asText turns them into U+FFFD.
      sendEventWithName("didReceiveNetworkIncrementalData",
                        Value::array({load.id, asText(load.pendingText), static_cast<double>(load.received.size()),
                                      static_cast<double>(load.total)}));
    }
  }
  // Each load that reached run ends with exactly one completion, and failures get no body event
  // before it.
  sendEventWithName("didCompleteNetworkResponse", Value::array({load.id, error, timedOut}));
}

}  // namespace vexari::runtime
