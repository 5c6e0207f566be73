// StreamReader: reads a stream to its end on libavformat, the headless way to play an item
// whole. It opens an address (an HLS playlist, a segment, a media file) and reads its packets
// without decoding, counting the packets of each stream. Every stream of every variant is
// enabled, so an HLS master playlist is read through all of its variants (and a key URI is fetched for encrypted
// segments, as a player would).
//
// Reading is bounded: an overall deadline, a stall time-out on each network read, and an
// optional stop flag, all checked by libavformat's interrupt callback, so a read never hangs.
// A failure's message is libavformat's own error text ("Server returned 403 Forbidden (access
// denied)"), or a clear text of ours for what we refuse before opening or for a read that the
// deadline or the stop flag ended.
//
// Threads: readToEnd blocks its caller for the whole read; call it off the main thread. Any
// number of reads may run at once on different threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/status.h"

struct AVFormatContext;
struct AVIOInterruptCB;

namespace vexari::platform {

class AVPlayerItem;
struct LibavFunctions;

struct MediaStreamReport {
  int index = 0;
  std::string mediaType;  // "video", "audio", "data", "subtitle", "unknown"
  std::int64_t packets = 0;
};

struct MediaPlaybackReport {
  std::vector<MediaStreamReport> streams;  // in stream index order
  std::int64_t packets = 0;                // all streams together
  double durationSeconds = 0;              // the container's duration, else the span of the packets
};

struct MediaPlaybackLimits {
  std::chrono::milliseconds deadline{std::chrono::minutes(5)};       // the whole read
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(20)};  // one network read
  const std::atomic<bool>* stop = nullptr;                           // set: the read ends at once
};

class StreamReader {
 public:
  // Reads the stream at `url` to its end. Addresses are http, https or file; a file must be
  // a regular file.
  static Result<MediaPlaybackReport> readToEnd(const std::string& url, const MediaPlaybackLimits& limits = {});
  // Reads the item's asset address to its end; an item without an address fails.
  static Result<MediaPlaybackReport> readToEnd(const AVPlayerItem& item, const MediaPlaybackLimits& limits = {});

  // What every player here hands libavformat for `url`: the target to open ("file:<path>"
  // for a file address), or why the address cannot be played. Shared with HeadlessPlayer.
  static Result<std::string> inputTarget(const std::string& url);
  // libavformat's own text for an error code.
  static std::string errorText(int code);
  // Opens `target` (from inputTarget) as every player here opens an item: only the
  // protocols below, `stallTimeout` for each network read, TLS peers checked against the
  // system's certificates (and those named by SSL_CERT_FILE and SSL_CERT_DIR), `interrupt`
  // asked throughout. Answers libavformat's code (negative on failure) and, on success, the
  // context in `*ctx`, which the caller closes with avformat_close_input.
  static int openInput(const LibavFunctions& av, const std::string& target, const AVIOInterruptCB& interrupt,
                       std::chrono::microseconds stallTimeout, AVFormatContext** ctx);
  // Protocols libavformat may open for an item (HLS fetches playlists, segments and keys
  // over the same ones; "crypto" deciphers AES-128 segments).
  static constexpr const char* kProtocolWhitelist = "file,http,https,tcp,tls,crypto";
};

}  // namespace vexari::platform
