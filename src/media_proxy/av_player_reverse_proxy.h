// AVPlayerReverseProxy: the process-wide reverse proxy on port 8998 through which the media
// player fetches protected HLS media. The player is handed "http://localhost:8998/" followed
// by the real media address; for every request the proxy recovers the real address, fetches
// it upstream with the stored headers and a fresh `X-VKT-API-AUTH` token, rewrites playlists
// so that every "http" in them leads back through the proxy, posts
// "AVPlayerReverseProxyDidReceiveHeadersNotification", and answers the player.
//
// Threads: shared() is safe from any thread. Starts and stops are queued on the main queue
// and run there in call order. addHttpHeaders/removeHttpHeaders take effect at once on the
// calling thread (the map is immutable and replaced whole). Requests are handled on the
// embedded server's worker threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vexari {

class AVPlayerReverseProxy : public std::enable_shared_from_this<AVPlayerReverseProxy> {
 public:
  using HeaderMap = std::map<std::string, std::string>;

  static constexpr int kPort = 8998;
  static constexpr const char* kLoopbackPrefix = "http://localhost:8998/";
  static constexpr const char* kAuthHeader = "X-VKT-API-AUTH";
  static constexpr const char* kDidReceiveHeadersNotification =
      "AVPlayerReverseProxyDidReceiveHeadersNotification";
  static constexpr const char* kRequestURLKey = "AVPlayerReverseProxyNotificationRequestURLKey";
  static constexpr const char* kHeadersKey = "AVPlayerReverseProxyNotificationHeadersKey";

  // The single proxy, made on first use.
  static std::shared_ptr<AVPlayerReverseProxy> shared();

  // Queues a start (a new server on port 8998 whose handler holds the header map current
  // now) on the main queue and returns at once.
  void startPlayerProxyWithReverseProxyHost(std::optional<std::string> host);
  // Queues a stop of the server made by the latest start on the main queue.
  void stopPlayerProxy();

  // Merge into / remove from the stored header map, at once. Absent or empty changes nothing.
  void addHttpHeaders(const HeaderMap* headers);
  void removeHttpHeaders(const HeaderMap* headers);

  // The stored map (the same object until a merge or removal replaces it).
  std::shared_ptr<const HeaderMap> httpHeaders() const;

  // The token for an upstream address: "md5|T|<id>|<md5 of md5|key|T|id|address>".
  static std::optional<std::string> ccStringWithUrl(const std::string& url);
  // MD5 of the text's bytes up to the first NUL, as 32 lower-case hex digits.
  static std::string md5String(const std::string& text);

  // REQUIRES: only shared() makes a proxy.
  AVPlayerReverseProxy();
  ~AVPlayerReverseProxy();

 private:
  struct Private;
  std::unique_ptr<Private> p_;
};

}  // namespace vexari
