/*
 * Opens an address with libavformat and reads all of its packets without decoding them, tallying
 * them per stream. Both readToEnd overloads go through inputTarget and then openInput. The
 * interrupt record carries the stop flag and the deadline, and it also records which of them ended
 * the read. readFailure turns that record into a cancelled or timed-out status before falling back
 * to libavformat's own text.
 */
#include "platform/media/stream_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "platform/media/av_player_item.h"
#include "platform/media/libav_functions.h"
#include "platform/net/certificate_trust.h"
#include "platform/net/url_text.h"

namespace vexari::platform {
namespace {

std::string avErrorText(int code) {
  return StreamReader::errorText(code);
}

// The callback sets these flags, and readFailure reads them afterwards to say why the read ended.
struct Interrupt {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* stop = nullptr;
  bool timedOut = false;
  bool stopped = false;
};

int interruptCallback(void* opaque) {
  auto* in = static_cast<Interrupt*>(opaque);
  // The stop flag is checked first, so a stop is reported as cancelled even when the deadline has
  // also passed.
  if (in->stop != nullptr && in->stop->load()) {
    in->stopped = true;
    return 1;
  }
  if (std::chrono::steady_clock::now() >= in->deadline) {
    in->timedOut = true;
    return 1;
  }
  return 0;
}

const char* mediaTypeName(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO:
      return "video";
    case AVMEDIA_TYPE_AUDIO:
      return "audio";
    case AVMEDIA_TYPE_DATA:
      return "data";
    case AVMEDIA_TYPE_SUBTITLE:
      return "subtitle";
    default:
      return "unknown";
  }
}

}  // namespace

// The buffer starts zeroed, so the answer is empty text when the module cannot be loaded.
std::string StreamReader::errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (Result<const LibavFunctions*> av = LibavFunctions::get()) (*av)->av_strerror(code, text, sizeof text);
  return text;
}

Result<std::string> StreamReader::inputTarget(const std::string& url) {
  const std::optional<std::string> scheme = urlScheme(url);
  if (!scheme || (*scheme != "http" && *scheme != "https" && *scheme != "file")) {
    return Status::invalidArgument("cannot play \"" + url + "\": only http, https and file addresses can be played");
  }
  // http and https addresses go to libavformat unchanged.
  if (*scheme != "file") return url;
  // Open files by path, and only regular ones: a FIFO or a device would block or never end.
  std::optional<std::string> path = pathForFileURL(url);
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted.
  if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Status::invalidArgument("cannot play \"" + url + "\": not a regular local file");
  }
  return "file:" + *path;
}

int StreamReader::openInput(const LibavFunctions& av, const std::string& target, const AVIOInterruptCB& interrupt,
                            std::chrono::microseconds stallTimeout, AVFormatContext** ctx) {
  *ctx = av.avformat_alloc_context();
  if (*ctx == nullptr) return AVERROR(ENOMEM);
  (*ctx)->interrupt_callback = interrupt;
  AVDictionary* options = nullptr;
  av.av_dict_set(&options, "protocol_whitelist", kProtocolWhitelist, 0);
  // rw_timeout is in microseconds; a 20 s stall time-out becomes 20000000.
  av.av_dict_set_int(&options, "rw_timeout", stallTimeout.count(), 0);
  // libavformat does not check TLS peers unless asked.
  av.av_dict_set(&options, "tls_verify", "1", 0);
  // Without SSL_CERT_FILE or SSL_CERT_DIR there is no path, and libavformat keeps its own default
  // trust.
  if (const std::optional<std::string> bundle = CertificateTrust::bundlePath()) {
    av.av_dict_set(&options, "ca_file", bundle->c_str(), 0);
  }
  const int rc = av.avformat_open_input(ctx, target.c_str(), nullptr, &options);  // frees *ctx on failure
  // The open removes the options it used and leaves the rest in the dictionary, so it is freed
  // whatever the result.
  av.av_dict_free(&options);
  return rc;
}

namespace {

// What a read saw: packets per stream and the span of their timestamps.
class PacketTally {
 public:
  void add(const AVFormatContext& ctx, const AVPacket& packet) {
    const int index = packet.stream_index;
    if (index < 0) return;
    // The counts grow with the highest index seen: index 3 with two counts so far gives four, and
    // the new ones are zero.
    if (static_cast<std::size_t>(index) >= counts_.size()) counts_.resize(index + 1, 0);
    ++counts_[index];
    // Streams can appear while reading (a later variant); keep them all enabled.
    if (static_cast<unsigned>(index) >= ctx.nb_streams) return;
    const AVStream* st = ctx.streams[index];
    const std::int64_t ts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    if (ts == AV_NOPTS_VALUE) return;
    const double start = static_cast<double>(ts) * av_q2d(st->time_base);
    // A negative or unknown duration counts as zero, so the packet spans only its own start.
    // Example: pts 90000 and duration 3000 in a 1/90000 time base give 1.0 s to about 1.033 s.
    const double end = static_cast<double>(ts + std::max<std::int64_t>(packet.duration, 0)) * av_q2d(st->time_base);
    first_ = std::min(first_, start);
    last_ = std::max(last_, end);
  }

  MediaPlaybackReport report(const AVFormatContext& ctx) const {
    MediaPlaybackReport report;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      MediaStreamReport s;
      s.index = static_cast<int>(i);
      s.mediaType = i < ctx.nb_streams ? mediaTypeName(ctx.streams[i]->codecpar->codec_type) : "unknown";
      s.packets = counts_[i];
      report.packets += counts_[i];
      report.streams.push_back(std::move(s));
    }
    // The container's duration wins: 12500000 in AV_TIME_BASE units is 12.5 s. Without it, the
    // packet span is used. If no packet had a timestamp, the bounds stay infinite, the test fails,
    // and the duration stays 0.
    if (ctx.duration != AV_NOPTS_VALUE && ctx.duration > 0) {
      report.durationSeconds = static_cast<double>(ctx.duration) / AV_TIME_BASE;
    } else if (last_ > first_) {
      report.durationSeconds = last_ - first_;
    }
    return report;
  }

 private:
  std::vector<std::int64_t> counts_;
  double first_ = std::numeric_limits<double>::infinity();
  double last_ = -std::numeric_limits<double>::infinity();
};

// Why a read of `url` failed with libavformat's code `code`: the deadline or the stop flag
// when one of them ended it, else libavformat's own text.
Status readFailure(const Interrupt& interrupt, const std::string& url, const MediaPlaybackLimits& limits, int code) {
  if (interrupt.stopped) return Status::cancelled("playback stopped before the end of \"" + url + "\"");
  if (interrupt.timedOut) {
    // A 300000 ms deadline reads "300 s", while 1500 ms reads "1500 ms".
    const long long ms = limits.deadline.count();
    return Status::timedOut("playback of \"" + url + "\" did not reach its end within " +
                            (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
  }
  return Status::ioError(avErrorText(code));
}

}  // namespace

Result<MediaPlaybackReport> StreamReader::readToEnd(const std::string& url, const MediaPlaybackLimits& limits) {
  Result<std::string> target = inputTarget(url);
  if (!target) return target.status();
  Result<const LibavFunctions*> loaded = LibavFunctions::get();
  if (!loaded) return loaded.status();
  const LibavFunctions& av = **loaded;

  Interrupt interrupt;
  // A single deadline covers the open and the whole read.
  interrupt.deadline = std::chrono::steady_clock::now() + limits.deadline;
  interrupt.stop = limits.stop;
  AVFormatContext* ctx = nullptr;
  int rc = openInput(av, *target, AVIOInterruptCB{&interruptCallback, &interrupt}, limits.stallTimeout, &ctx);
  if (rc < 0) return readFailure(interrupt, url, limits, rc);

  // Every stream known after opening is set to be read rather than skipped.
  for (unsigned i = 0; i < ctx->nb_streams; ++i) ctx->streams[i]->discard = AVDISCARD_DEFAULT;
  PacketTally tally;
  AVPacket* packet = av.av_packet_alloc();
  // Any negative code ends the loop, but only AVERROR_EOF counts as reaching the end.
  while ((rc = av.av_read_frame(ctx, packet)) >= 0) {
    tally.add(*ctx, *packet);
    av.av_packet_unref(packet);
  }
  av.av_packet_free(&packet);
  Result<MediaPlaybackReport> result =
      rc == AVERROR_EOF ? Result<MediaPlaybackReport>(tally.report(*ctx)) : readFailure(interrupt, url, limits, rc);
  av.avformat_close_input(&ctx);
  return result;
}

Result<MediaPlaybackReport> StreamReader::readToEnd(const AVPlayerItem& item, const MediaPlaybackLimits& limits) {
  // An item that already carries an error fails with that error, and nothing is opened.
  if (!item.error().ok()) return item.error();
  std::optional<std::string> url = item.URLString();
  if (!url) return Status::invalidArgument("cannot play an item whose asset has no address");
  return readToEnd(*url, limits);
}

}  // namespace vexari::platform
