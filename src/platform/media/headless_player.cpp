#include "platform/media/headless_player.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/foundation/dispatch_queue.h"
#include "platform/media/av_player_item.h"
#include "platform/media/libav_functions.h"
#include "platform/media/media_player.h"

namespace vexari::platform {

using Clock = std::chrono::steady_clock;

struct HeadlessPlayer::Session : std::enable_shared_from_this<Session> {
  std::string url;
  HeadlessPlayer* owner = nullptr;  // main thread only: null once the session is over

  std::mutex mu;
  std::condition_variable cv;
  bool playing = false;           // guarded by mu
  std::optional<double> seekTo;   // guarded by mu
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
  bool sleepUntil(Clock::time_point until) {
    std::unique_lock lock(mu);
    return !cv.wait_until(lock, until, [&] { return stop.load() || !playing || seekTo.has_value(); });
  }
};

namespace {

constexpr auto kProgressEvery = std::chrono::milliseconds(250);
constexpr auto kBufferingAfter = std::chrono::milliseconds(500);

int interruptCallback(void* opaque) {
  auto* s = static_cast<HeadlessPlayer::Session*>(opaque);
  if (s->stop.load()) return 1;
  if (!s->bufferingReported && Clock::now() - s->readStarted > kBufferingAfter) {
    s->bufferingReported = true;
    AVPlayerEvent e;
    e.kind = AVPlayerEvent::Kind::Buffering;
    e.buffering = true;
    e.percent = 0;
    s->post(e);
  }
  return 0;
}

AVPlayerEvent errorEvent(std::string reason) {
  AVPlayerEvent e;
  e.kind = AVPlayerEvent::Kind::Error;
  e.reason = std::move(reason);
  return e;
}

// The opened item: libavformat's context, the stream that paces reading (video, else
// audio) and the media time the item starts at.
struct OpenedInput {
  AVFormatContext* ctx = nullptr;
  int main = -1;
  double start = 0;
};

}  // namespace

void HeadlessPlayer::Session::run() {
  Result<std::string> target = MediaPlayer::inputTarget(url);
  if (!target) {
    post(errorEvent(target.status().message()));
    return;
  }
  Result<const LibavFunctions*> loaded = LibavFunctions::get();
  if (!loaded) {
    post(errorEvent(loaded.status().message()));
    return;
  }
  const LibavFunctions& av = **loaded;
  auto endRead = [&] {
    readStarted = Clock::time_point::max();
    if (bufferingReported) {
      bufferingReported = false;
      AVPlayerEvent e;
      e.kind = AVPlayerEvent::Kind::Buffering;
      post(e);
    }
  };
  // Opens the item (again, after a seek libavformat could not do); answers libavformat's code.
  OpenedInput in;
  auto open = [&]() -> int {
    if (in.ctx) av.avformat_close_input(&in.ctx);
    readStarted = Clock::now();
    int rc = MediaPlayer::openInput(av, *target, AVIOInterruptCB{&interruptCallback, this}, std::chrono::seconds(20),
                                    &in.ctx);
    if (rc >= 0) rc = av.avformat_find_stream_info(in.ctx, nullptr);
    endRead();
    if (rc < 0) return rc;
    in.main = av.av_find_best_stream(in.ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (in.main < 0) in.main = av.av_find_best_stream(in.ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    in.start = in.ctx->start_time != AV_NOPTS_VALUE ? double(in.ctx->start_time) / AV_TIME_BASE : 0;
    return rc;
  };
  int rc = open();
  if (rc < 0) {
    if (!stop) post(errorEvent(MediaPlayer::errorText(rc)));
    if (in.ctx) av.avformat_close_input(&in.ctx);
    return;
  }

  AVPlayerEvent ready;
  ready.kind = AVPlayerEvent::Kind::Ready;
  if (in.main >= 0 && in.ctx->streams[in.main]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    ready.width = in.ctx->streams[in.main]->codecpar->width;
    ready.height = in.ctx->streams[in.main]->codecpar->height;
  }
  if (in.ctx->duration != AV_NOPTS_VALUE && in.ctx->duration > 0)
    ready.duration = double(in.ctx->duration) / AV_TIME_BASE;
  post(ready);

  // Moves reading to `to` seconds into the item. Where libavformat cannot seek (some streams
  // refuse after their end), the item is opened again and read from there; a stream that
  // can be neither sought nor opened again is an error, never an instant end.
  auto seekToTime = [&](double to) -> int {
    const auto ts = static_cast<std::int64_t>((to + in.start) * AV_TIME_BASE);
    int rc = av.avformat_seek_file(in.ctx, -1, INT64_MIN, ts, INT64_MAX, 0);
    if (rc >= 0) return rc;
    rc = open();
    if (rc < 0 || to <= 0) return rc;
    const auto again = static_cast<std::int64_t>((to + in.start) * AV_TIME_BASE);
    return av.avformat_seek_file(in.ctx, -1, INT64_MIN, again, INT64_MAX, 0);
  };

  AVPacket* packet = av.av_packet_alloc();
  // Pacing: media time `baseMedia` is due at `baseWall` while `paced`; reset at every start,
  // resume and seek.
  bool paced = false;
  double baseMedia = 0;
  Clock::time_point baseWall;
  double current = 0;
  Clock::time_point lastProgress;
  bool ended = false;
  bool firstFrame = false;  // the first video packet was read (the headless form of a drawn frame)
  // A seek was made and no packet has been read since: an end of stream now means the seek
  // did not take, so the item is opened again once before its end is reported.
  bool justSought = false;
  while (!stop) {
    {
      std::unique_lock lock(mu);
      auto runnable = [&] { return stop.load() || (playing && !ended) || seekTo.has_value(); };
      if (!runnable()) paced = false;  // a pause: the clock starts again on resuming
      cv.wait(lock, runnable);
      if (stop) break;
      if (seekTo) {
        const double to = std::max(0.0, *seekTo);
        seekTo.reset();
        lock.unlock();
        rc = seekToTime(to);
        if (rc < 0) {
          if (!stop)
            post(errorEvent("cannot seek to " + std::to_string(static_cast<long long>(to)) +
                            " s: " + MediaPlayer::errorText(rc)));
          break;
        }
        paced = false;
        ended = false;
        justSought = true;
        continue;
      }
    }
    readStarted = Clock::now();
    rc = av.av_read_frame(in.ctx, packet);
    endRead();
    if (stop) break;
    if (rc == AVERROR_EOF && justSought) {
      justSought = false;
      rc = open();
      if (rc < 0) {
        if (!stop) post(errorEvent(MediaPlayer::errorText(rc)));
        break;
      }
      continue;
    }
    if (rc == AVERROR_EOF) {
      AVPlayerEvent e;
      e.kind = AVPlayerEvent::Kind::Ended;
      post(e);
      ended = true;
      continue;  // a seek may start it again
    }
    if (rc < 0) {
      post(errorEvent(MediaPlayer::errorText(rc)));
      break;
    }
    justSought = false;
    const int main = in.main;
    const std::int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (!firstFrame && packet->stream_index == main &&
        in.ctx->streams[main]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      firstFrame = true;
      AVPlayerEvent e;
      e.kind = AVPlayerEvent::Kind::FirstFrame;
      post(e);
    }
    if (packet->stream_index == main && ts != AV_NOPTS_VALUE) {
      current = double(ts) * av_q2d(in.ctx->streams[main]->time_base) - in.start;
      const auto now = Clock::now();
      if (!paced) {
        paced = true;
        baseMedia = current;
        baseWall = now;
      }
      const auto due = baseWall + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::max(0.0, current - baseMedia)));
      if (!sleepUntil(due)) paced = false;  // paused, seeking or stopping: start again from here
      if (Clock::now() - lastProgress >= kProgressEvery) {
        lastProgress = Clock::now();
        AVPlayerEvent e;
        e.kind = AVPlayerEvent::Kind::Progress;
        e.currentTime = std::max(0.0, current);
        e.duration = ready.duration;
        post(e);
      }
    }
    av.av_packet_unref(packet);
  }
  av.av_packet_free(&packet);
  av.avformat_close_input(&in.ctx);
}

HeadlessPlayer::~HeadlessPlayer() {
  stop();
}

void HeadlessPlayer::deliverFrom(const Session& session, const AVPlayerEvent& event) {
  if (session_.get() == &session) deliver(event);
}

void HeadlessPlayer::replaceCurrentItem(std::shared_ptr<AVPlayerItem> item) {
  stop();
  if (!item) return;
  item_ = item;
  auto session = std::make_shared<Session>();
  session->owner = this;
  session->url = item->URLString().value_or("");
  session->thread = std::thread([raw = session.get()] { raw->run(); });
  session_ = std::move(session);
}

void HeadlessPlayer::play() {
  if (!session_) return;
  {
    std::lock_guard lock(session_->mu);
    session_->playing = true;
  }
  session_->cv.notify_all();
}

void HeadlessPlayer::pause() {
  if (!session_) return;
  {
    std::lock_guard lock(session_->mu);
    session_->playing = false;
  }
  session_->cv.notify_all();
}

void HeadlessPlayer::seek(double seconds) {
  if (!session_) return;
  {
    std::lock_guard lock(session_->mu);
    session_->seekTo = seconds;
  }
  session_->cv.notify_all();
}

void HeadlessPlayer::stop() {
  if (!session_) return;
  std::shared_ptr<Session> session = std::move(session_);
  session->owner = nullptr;  // its events still queued are dropped
  {
    std::lock_guard lock(session->mu);
    session->stop = true;
  }
  session->cv.notify_all();
  if (session->thread.joinable()) session->thread.join();
  item_.reset();
}

}  // namespace vexari::platform
