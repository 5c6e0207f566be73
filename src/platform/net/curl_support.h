// What both URL loaders need from libcurl: its one-time set-up, and a request's header fields
// as the list libcurl sends. Internal to platform/net.
#pragma once

#include <curl/curl.h>

#include "platform/base/status.h"
#include "platform/net/header_fields.h"

namespace vexari::platform {

// curl_global_init, once per process, before the first handle is made. Safe from any thread.
void initialiseCurl();

// A failed transfer as a Status with libcurl's text ("Couldn't connect to server") and, when
// given, the transfer's own detail (CURLOPT_ERRORBUFFER): timed out for
// CURLE_OPERATION_TIMEDOUT; permission denied for a peer whose certificate is not trusted or
// does not name the host ("the certificate of the server is not trusted: SSL certificate
// problem: unable to get local issuer certificate"); an I/O error otherwise.
Status curlFailure(CURLcode code, const char* detail = nullptr);

// Sets the certificates a TLS transfer trusts (certificate_trust.h) on `easy`.
void trustCertificates(CURL* easy);

// A request's header fields as libcurl lines, freed with the object. A field whose name or
// value holds CR or LF would smuggle further header lines into the request, so it is left
// out, as is one with an empty name or a ':' in its name; an empty value is written "Name;",
// which libcurl sends as an empty field (plain "Name:" would remove the field).
class CurlHeaderList {
 public:
  explicit CurlHeaderList(const HeaderFields& fields);
  ~CurlHeaderList() { curl_slist_free_all(lines_); }
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  curl_slist* get() const { return lines_; }

 private:
  curl_slist* lines_ = nullptr;
};

}  // namespace vexari::platform
