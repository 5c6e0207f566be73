#include "platform/net/curl_support.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/net/certificate_trust.h"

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

Status curlFailure(CURLcode code, const char* detail) {
  std::string reason = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') reason = detail;
  if (code == CURLE_OPERATION_TIMEDOUT) return Status::timedOut(reason);
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE) {
    return Status::permissionDenied("the certificate of the server is not trusted: " + reason);
  }
  return Status::ioError(reason);
}

void trustCertificates(CURL* easy) {
  // Without SSL_CERT_FILE or SSL_CERT_DIR, libcurl's own default: the system's certificates.
  // The bundle goes by its in-memory file's name, not as a blob: libcurl copies a blob into
  // every handle and again into every connection, even a plain-http one, and with the whole
  // certificate directory in it that was over half a MiB a request (a proxy with a hundred
  // players at once held more than 100 MiB of copies). Read afresh for each new TLS
  // connection, as the blob was, so that a changed bundle counts at once.
  if (const std::optional<std::string> path = CertificateTrust::bundlePath()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, path->c_str());
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
}

CurlHeaderList::CurlHeaderList(const HeaderFields& fields) {
  for (const auto& [name, value] : fields.all()) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) continue;
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (curl_slist* longer = curl_slist_append(lines_, line.c_str())) lines_ = longer;
  }
}

}  // namespace vexari::platform
