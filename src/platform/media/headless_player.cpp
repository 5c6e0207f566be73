#include "platform/media/headless_player.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/base/mutex.h"
#include "platform/media/av_player_item.h"
#include "platform/media/libav_functions.h"
#include "platform/media/stream_reader.h"
#include "platform/threads/dispatch_queue.h"
#include "platform/threads/thread_checks.h"

namespace vexari::platform {

using Clock = std::chrono::steady_clock;

struct HeadlessPlayer::Session : std::enable_shared_from_this<Session> {
  std::string url;
  HeadlessPlayer* owner = nullptr;  // main thread only: null once the session is over

  Mutex mu;
  CondVar cv;
  bool playing VEXARI_GUARDED_BY(mu) = false;
  std::optional<double> seekTo VEXARI_GUARDED_BY(mu);
  std::atomic<bool> stop{false};  // also read by the interrupt callback
  std::thread thread;

  // The reading thread's own state.
  Clock::time_point readStarted = Clock::time_point::max();
  bool bufferingReported = false;

  void post(AVPlayerEvent event) {
    DispatchQueue::main()->async([self = shared_from_this(), event = std::move(event)] {
      if (self->owner != nullptr) self->owner->deliverFrom(*self, event);
    });
  }
  void run();
  // Waits until `until` passes, or something changes (stop, pause, seek). True when it passed.
  bool sleepUntil(Clock::time_point until) VEXARI_EXCLUDES(mu) {
    MutexLock lock(mu);
    return !cv.waitUntil(mu, until,
                         [&]() VEXARI_REQUIRES(mu) { return stop.load() || !playing || seekTo.has_value(); });
  }
};

namespace {

constexpr auto kProgressEvery = std::chrono::milliseconds(250);
constexpr auto kBufferingAfter = std::chrono::milliseconds(500);

AVPlayerEvent eventOf(AVPlayerEvent::Kind kind) {
  AVPlayerEvent e;
  e.kind = kind;
  return e;
}

AVPlayerEvent errorEvent(std::string reason) {
  AVPlayerEvent e = eventOf(AVPlayerEvent::Kind::Error);
  e.reason = std::move(reason);
  return e;
}

int interruptCallback(void* opaque) {
  auto* s = static_cast<HeadlessPlayer::Session*>(opaque);
  if (s->stop.load()) return 1;
  if (!s->bufferingReported && Clock::now() - s->readStarted > kBufferingAfter) {
    s->bufferingReported = true;
    AVPlayerEvent e = eventOf(AVPlayerEvent::Kind::Buffering);
    e.buffering = true;
    e.percent = 0;
    s->post(e);
  }
  return 0;
}

// One item's reading, on the session's thread: libavformat's context, the stream that paces
// reading (video, else audio), the media time the item starts at, and the pacing clock.
class ItemReader {
 public:
  ItemReader(HeadlessPlayer::Session& s, const LibavFunctions& av, std::string target)
      : s_(s), av_(av), target_(std::move(target)), packet_(av.av_packet_alloc()) {}
  ~ItemReader() {
    av_.av_packet_free(&packet_);
    if (ctx_) av_.avformat_close_input(&ctx_);
  }
  ItemReader(const ItemReader&) = delete;
  ItemReader& operator=(const ItemReader&) = delete;

  // Opens the item and reports Ready; false (after an Error unless stopping) when it cannot.
  bool start() {
    const int rc = open();
    if (rc < 0) {
      if (!s_.stop) s_.post(errorEvent(StreamReader::errorText(rc)));
      return false;
    }
    reportReady();
    return true;
  }

  // Reads until stopped or a fault ends the item.
  void loop() {
    while (!s_.stop) {
      const Step step = waitForWork();
      if (step == Step::Stop) break;
      if (step == Step::Continue) continue;
      if (!readOne()) break;
    }
  }

 private:
  enum class Step { Stop, Continue, Read };

  void endRead() {
    s_.readStarted = Clock::time_point::max();
    if (s_.bufferingReported) {
      s_.bufferingReported = false;
      s_.post(eventOf(AVPlayerEvent::Kind::Buffering));
    }
  }

  // Opens the item (again, after a seek libavformat could not do); answers libavformat's code.
  int open() {
    if (ctx_) av_.avformat_close_input(&ctx_);
    s_.readStarted = Clock::now();
    int rc = StreamReader::openInput(av_, target_, AVIOInterruptCB{&interruptCallback, &s_}, std::chrono::seconds(20),
                                     &ctx_);
    if (rc >= 0) rc = av_.avformat_find_stream_info(ctx_, nullptr);
    endRead();
    if (rc < 0) return rc;
    main_ = av_.av_find_best_stream(ctx_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (main_ < 0) main_ = av_.av_find_best_stream(ctx_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    start_ = ctx_->start_time != AV_NOPTS_VALUE ? double(ctx_->start_time) / AV_TIME_BASE : 0;
    return rc;
  }

  bool mainIsVideo() const { return main_ >= 0 && ctx_->streams[main_]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO; }

  void reportReady() {
    AVPlayerEvent ready = eventOf(AVPlayerEvent::Kind::Ready);
    if (mainIsVideo()) {
      ready.width = ctx_->streams[main_]->codecpar->width;
      ready.height = ctx_->streams[main_]->codecpar->height;
    }
    if (ctx_->duration != AV_NOPTS_VALUE && ctx_->duration > 0) duration_ = double(ctx_->duration) / AV_TIME_BASE;
    ready.duration = duration_;
    s_.post(ready);
  }

  // Moves reading to `to` seconds into the item. Where libavformat cannot seek (some streams
  // refuse after their end), the item is opened again and read from there; a stream that
  // can be neither sought nor opened again is an error, never an instant end.
  int seekToTime(double to) {
    int rc = av_.avformat_seek_file(ctx_, -1, INT64_MIN, timestamp(to), INT64_MAX, 0);
    if (rc >= 0) return rc;
    rc = open();
    if (rc < 0 || to <= 0) return rc;
    return av_.avformat_seek_file(ctx_, -1, INT64_MIN, timestamp(to), INT64_MAX, 0);
  }
  std::int64_t timestamp(double to) const { return static_cast<std::int64_t>((to + start_) * AV_TIME_BASE); }

  // Waits while paused or ended; does a pending seek.
  Step waitForWork() VEXARI_EXCLUDES(s_.mu) {
    double to = 0;
    {
      MutexLock lock(s_.mu);
      auto runnable = [&]() VEXARI_REQUIRES(s_.mu) {
        return s_.stop.load() || (s_.playing && !ended_) || s_.seekTo.has_value();
      };
      if (!runnable()) paced_ = false;  // a pause: the clock starts again on resuming
      s_.cv.wait(s_.mu, runnable);
      if (s_.stop) return Step::Stop;
      if (!s_.seekTo) return Step::Read;
      to = std::max(0.0, *s_.seekTo);
      s_.seekTo.reset();
    }
    const int rc = seekToTime(to);
    if (rc < 0) {
      if (!s_.stop)
        s_.post(errorEvent("cannot seek to " + std::to_string(static_cast<long long>(to)) +
                           " s: " + StreamReader::errorText(rc)));
      return Step::Stop;
    }
    paced_ = false;
    ended_ = false;
    justSought_ = true;
    return Step::Continue;
  }

  // Reads one packet and paces it; false when reading ends for good.
  bool readOne() {
    s_.readStarted = Clock::now();
    int rc = av_.av_read_frame(ctx_, packet_);
    endRead();
    if (s_.stop) return false;
    if (rc == AVERROR_EOF && justSought_) {
      // A seek was made and no packet was read since: the seek did not take, so the item is
      // opened again once before its end is reported.
      justSought_ = false;
      rc = open();
      if (rc < 0 && !s_.stop) s_.post(errorEvent(StreamReader::errorText(rc)));
      return rc >= 0;
    }
    if (rc == AVERROR_EOF) {
      s_.post(eventOf(AVPlayerEvent::Kind::Ended));
      ended_ = true;
      return true;  // a seek may start it again
    }
    if (rc < 0) {
      s_.post(errorEvent(StreamReader::errorText(rc)));
      return false;
    }
    justSought_ = false;
    onPacket();
    av_.av_packet_unref(packet_);
    return true;
  }

  void onPacket() {
    if (packet_->stream_index != main_) return;
    if (!firstFrame_ && mainIsVideo()) {
      // The first video packet: the headless form of a drawn frame.
      firstFrame_ = true;
      s_.post(eventOf(AVPlayerEvent::Kind::FirstFrame));
    }
    const std::int64_t ts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
    if (ts == AV_NOPTS_VALUE) return;
    pace(double(ts) * av_q2d(ctx_->streams[main_]->time_base) - start_);
  }

  // Waits until media time `current` is due; media time `baseMedia_` is due at `baseWall_`
  // while `paced_`, reset at every start, resume and seek.
  void pace(double current) {
    const auto now = Clock::now();
    if (!paced_) {
      paced_ = true;
      baseMedia_ = current;
      baseWall_ = now;
    }
    const auto due = baseWall_ + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(std::max(0.0, current - baseMedia_)));
    if (!s_.sleepUntil(due)) paced_ = false;  // paused, seeking or stopping: start again from here
    if (Clock::now() - lastProgress_ >= kProgressEvery) {
      lastProgress_ = Clock::now();
      AVPlayerEvent e = eventOf(AVPlayerEvent::Kind::Progress);
      e.currentTime = std::max(0.0, current);
      e.duration = duration_;
      s_.post(e);
    }
  }

  HeadlessPlayer::Session& s_;
  const LibavFunctions& av_;
  const std::string target_;
  AVFormatContext* ctx_ = nullptr;
  AVPacket* packet_;
  int main_ = -1;
  double start_ = 0;
  std::optional<double> duration_;
  bool paced_ = false;
  double baseMedia_ = 0;
  Clock::time_point baseWall_;
  Clock::time_point lastProgress_;
  bool ended_ = false;
  bool firstFrame_ = false;
  bool justSought_ = false;
};

}  // namespace

void HeadlessPlayer::Session::run() {
  Result<std::string> target = StreamReader::inputTarget(url);
  if (!target) {
    post(errorEvent(target.status().message()));
    return;
  }
  Result<const LibavFunctions*> loaded = LibavFunctions::get();
  if (!loaded) {
    post(errorEvent(loaded.status().message()));
    return;
  }
  ItemReader reader(*this, **loaded, std::move(*target));
  if (reader.start()) reader.loop();
}

HeadlessPlayer::~HeadlessPlayer() {
  stop();
}

void HeadlessPlayer::deliverFrom(const Session& session, const AVPlayerEvent& event) {
  if (session_.get() == &session) deliver(event);
}

void HeadlessPlayer::replaceCurrentItem(std::shared_ptr<AVPlayerItem> item) {
  VEXARI_CHECK_MAIN_THREAD();
  stop();
  if (!item) return;
  item_ = item;
  auto session = std::make_shared<Session>();
  session->owner = this;
  session->url = item->URLString().value_or("");
  session->thread = std::thread([raw = session.get()] { raw->run(); });
  session_ = std::move(session);
}

void HeadlessPlayer::setPlaying(bool playing) {
  VEXARI_CHECK_MAIN_THREAD();
  if (!session_) return;
  {
    MutexLock lock(session_->mu);
    session_->playing = playing;
  }
  session_->cv.notifyAll();
}

void HeadlessPlayer::seek(double seconds) {
  VEXARI_CHECK_MAIN_THREAD();
  if (!session_) return;
  {
    MutexLock lock(session_->mu);
    session_->seekTo = seconds;
  }
  session_->cv.notifyAll();
}

void HeadlessPlayer::stop() {
  VEXARI_CHECK_MAIN_THREAD();
  if (!session_) return;
  std::shared_ptr<Session> session = std::move(session_);
  session->owner = nullptr;  // its events still queued are dropped
  {
    MutexLock lock(session->mu);
    session->stop = true;
  }
  session->cv.notifyAll();
  if (session->thread.joinable()) session->thread.join();
  item_.reset();
}

}  // namespace vexari::platform
