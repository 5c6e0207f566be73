/*
 * Plays an item's URL through a GStreamer playbin whose video goes to an appsink that delivers
 * BGRA frames, and shows them in a GtkPicture over a frame paintable, with a status label on top.
 * Streaming threads park the newest sample in a shared FrameSlot and queue at most one main-queue
 * task at a time to show it. Bus messages handled on the main loop track preroll, buffering,
 * errors and end of stream, and turn them into AVPlayerEvents. stop() tears the pipeline down and
 * swaps in a fresh FrameSlot.
 */
#include "platform/desktop/gst_player.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/base/mutex.h"
#include "platform/desktop/frame_paintable.h"
#include "platform/foundation/system_log.h"
#include "platform/media/av_asset.h"
#include "platform/media/av_player_item.h"
#include "platform/threads/dispatch_queue.h"
#include "platform/threads/thread_checks.h"

namespace vexari::platform {

// Shared between the player and the appsink callbacks through a heap-held shared_ptr, so it lives
// on while a streaming callback or a queued task still holds it.
struct GstPlayer::FrameSlot {
  Mutex mu;
  GstSample* newest VEXARI_GUARDED_BY(mu) = nullptr;
  bool handedOver VEXARI_GUARDED_BY(mu) = false;  // a main-queue task will take `newest`
  GstPlayer* owner = nullptr;                     // main thread only: null once the pipeline is gone

  ~FrameSlot() {
    // A sample that was parked but never taken is released along with the slot.
    if (newest) gst_sample_unref(newest);
  }
  // Clears handedOver together with taking the sample, so the next frame to arrive queues a new
  // task.
  GstSample* take() {
    MutexLock lock(mu);
    GstSample* s = newest;
    newest = nullptr;
    handedOver = false;
    return s;
  }
};

namespace {

// Progress timer interval: each tick reports the position, at most four times a second.
constexpr int kProgressMs = 250;

// Streaming thread: keeps the newest frame and hands it to the main queue once.
GstFlowReturn handOver(GstSample* sample, gpointer data) {
  // data is the heap shared_ptr given to gst_app_sink_set_callbacks; it stays valid until that
  // call's destroy notify runs.
  auto* slot = static_cast<std::shared_ptr<GstPlayer::FrameSlot>*>(data);
  // A null pull leaves nothing to keep.
  if (sample == nullptr) return GST_FLOW_OK;
  bool handOver = false;
  {
    MutexLock lock((*slot)->mu);
    // Only the newest frame is kept: a frame the main thread has not yet shown is dropped in
    // favour of the later one.
    if ((*slot)->newest) gst_sample_unref((*slot)->newest);
    (*slot)->newest = sample;
    // Only the first frame since the last take queues a task; for example, three frames that
    // arrive before the main thread runs queue one task, and that task shows the third.
    handOver = !(*slot)->handedOver;
    (*slot)->handedOver = true;
  }
  if (handOver) {
    // The task holds its own copy of the shared_ptr, so the slot lives until the task runs even if
    // stop() replaced it; a null owner means that pipeline is gone.
    DispatchQueue::main()->async([slot = *slot] {
      if (slot->owner) slot->owner->showFrame();
    });
  }
  return GST_FLOW_OK;
}

GstFlowReturn onNewSample(GstAppSink* sink, gpointer data) {
  return handOver(gst_app_sink_pull_sample(sink), data);
}

// The frame a paused item shows: the first one, before playback starts.
GstFlowReturn onNewPreroll(GstAppSink* sink, gpointer data) {
  return handOver(gst_app_sink_pull_preroll(sink), data);
}

// The item's header fields, for sources that take them (souphttpsrc's extra-headers).
void onSourceSetup(GstElement*, GstElement* source, gpointer data) {
  // data is the item given at connect time; only an AVURLAsset's options are used as headers.
  const auto* asset = dynamic_cast<const AVURLAsset*>(static_cast<AVPlayerItem*>(data)->asset().get());
  if (asset == nullptr || asset->options().empty()) return;
  // Sources without an extra-headers property are left as they are.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(source), "extra-headers") == nullptr) return;
  g_autoptr(GstStructure) headers = gst_structure_new_empty("extra-headers");
  // Each option becomes one string field of the structure, named after the header.
  for (const auto& [name, value] : asset->options())
    gst_structure_set(headers, name.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
  g_object_set(source, "extra-headers", headers, nullptr);
}

// Whether the machine has somewhere to play sound: a sound card, or a sound server's socket.
// Without one, autoaudiosink fills the log with the sound libraries' complaints and plays
// nothing; a clocked fakesink plays the same silence quietly.
bool hasSoundDevice() {
  // With the error_code overloads, a failed filesystem check counts as absent instead of throwing.
  std::error_code ec;
  if (std::filesystem::exists("/dev/snd", ec)) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return false;
  const std::filesystem::path dir(runtime);
  // A PulseAudio or a PipeWire socket under the runtime directory counts as a sound server.
  return std::filesystem::exists(dir / "pulse" / "native", ec) || std::filesystem::exists(dir / "pipewire-0", ec);
}

// A frame mapped for reading, kept while a texture reads it.
struct MappedFrame {
  // Holds the sample's reference, which keeps the mapped buffer alive.
  GstSample* sample;
  GstBuffer* buffer;
  GstMapInfo map;
};

void releaseFrame(gpointer data) {
  auto* f = static_cast<MappedFrame*>(data);
  // Unmaps before the sample is dropped, because the sample's reference is what keeps the buffer
  // alive.
  gst_buffer_unmap(f->buffer, &f->map);
  gst_sample_unref(f->sample);
  delete f;
}

}  // namespace

struct GstPlayer::Callbacks {
  static gboolean busMessage(GstBus*, GstMessage* message, gpointer self) {
    // Runs on the main loop through the watch added in replaceCurrentItem.
    static_cast<GstPlayer*>(self)->handle(message);
    return G_SOURCE_CONTINUE;
  }
  static gboolean progressTick(gpointer self) {
    auto* player = static_cast<GstPlayer*>(self);
    // The timer stops itself once the pipeline is gone or playback failed, and it zeroes the id so
    // that play() can start a new one.
    if (!player->pipeline_ || player->failed_) {
      player->progressTimer_ = 0;
      return G_SOURCE_REMOVE;
    }
    player->progressTick();
    return G_SOURCE_CONTINUE;
  }
};

// frames_ is made here so it is never null; stop() replaces it instead of resetting it.
GstPlayer::GstPlayer() : frames_(std::make_shared<FrameSlot>()) {
  VEXARI_CHECK_MAIN_THREAD();
  paintable_ = g_object_new(VEXARI_TYPE_FRAME_PAINTABLE, nullptr);
  picture_ = gtk_picture_new_for_paintable(GDK_PAINTABLE(paintable_));
  gtk_picture_set_can_shrink(GTK_PICTURE(picture_), TRUE);
  gtk_widget_set_hexpand(picture_, TRUE);
  gtk_widget_set_vexpand(picture_, TRUE);
  status_ = gtk_label_new("");
  gtk_label_set_wrap(GTK_LABEL(status_), TRUE);
  gtk_widget_set_halign(status_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(status_, GTK_ALIGN_CENTER);
  gtk_widget_add_css_class(status_, "vexari-video-status");
  gtk_widget_set_visible(status_, FALSE);
  overlay_ = gtk_overlay_new();
  // The overlay is the root widget; sinking its floating reference gives this player a reference
  // of its own, apart from any parent's.
  g_object_ref_sink(overlay_);
  gtk_widget_add_css_class(overlay_, "vexari-video");
  gtk_widget_set_hexpand(overlay_, TRUE);
  gtk_widget_set_vexpand(overlay_, TRUE);
  gtk_overlay_set_child(GTK_OVERLAY(overlay_), picture_);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), status_);
}

GstPlayer::~GstPlayer() {
  VEXARI_CHECK_MAIN_THREAD();
  stop();
  // Only a GtkBox parent is detached here.
  if (GtkWidget* parent = gtk_widget_get_parent(overlay_); parent && GTK_IS_BOX(parent)) {
    gtk_box_remove(GTK_BOX(parent), overlay_);
  }
  g_clear_object(&overlay_);
  // The picture took its own reference to the paintable when it was made.
  g_object_unref(paintable_);
}

void GstPlayer::setStatus(const std::string& text) {
  gtk_label_set_text(GTK_LABEL(status_), text.c_str());
  // Empty text hides the label.
  gtk_widget_set_visible(status_, !text.empty());
}

void GstPlayer::setState(int state) {
  if (pipeline_) gst_element_set_state(pipeline_, static_cast<GstState>(state));
}

void GstPlayer::replaceCurrentItem(std::shared_ptr<AVPlayerItem> item) {
  VEXARI_CHECK_MAIN_THREAD();
  // Always starts clean, so a null item simply stops playback.
  stop();
  if (!item) return;
  const std::optional<std::string> url = item->URLString();
  item_ = item;
  // Start of the time measured up to the first shown frame.
  sourceSetAt_ = std::chrono::steady_clock::now();
  pipeline_ = gst_element_factory_make("playbin", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  // A missing element and an item with no URL both end here with an Error event; pipeline_ stays
  // null, so later calls do nothing.
  if (pipeline_ == nullptr || sink == nullptr || !url) {
    gst_clear_object(&sink);
    gst_clear_object(&pipeline_);
    failed_ = true;
    setStatus("Error: GStreamer's playbin is missing (install gstreamer1.0-plugins-base)");
    AVPlayerEvent e;
    e.kind = AVPlayerEvent::Kind::Error;
    e.reason = "GStreamer's playbin or appsink is missing";
    deliver(e);
    return;
  }
  // At most two frames wait in the sink and older ones are dropped, so a slow main thread skips
  // frames instead of holding up the stream.
  g_object_set(sink, "max-buffers", 2, "drop", TRUE, nullptr);
  sink_ = sink;
  applySinkCaps();
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onNewSample;
  callbacks.new_preroll = onNewPreroll;
  // The callbacks get their own heap copy of the shared_ptr, deleted by the destroy notify, so
  // they keep the slot alive even after stop() swaps frames_.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::shared_ptr<FrameSlot>(frames_),
                             [](gpointer p) { delete static_cast<std::shared_ptr<FrameSlot>*>(p); });
  frames_->owner = this;
  // Volume and mute set before this item carry into the new pipeline.
  g_object_set(pipeline_, "uri", url->c_str(), "video-sink", sink, "mute", muted_, "volume", volume_, nullptr);
  // Probed once per process, and the answer is kept for later items.
  static const bool sound = hasSoundDevice();
  if (!sound) {
    if (GstElement* silent = gst_element_factory_make("fakesink", nullptr)) {
      g_object_set(silent, "sync", TRUE, nullptr);
      g_object_set(pipeline_, "audio-sink", silent, nullptr);
    }
  }
  // The item pointer is the handler's data; stop() disconnects by this same pointer before it
  // releases the item.
  g_signal_connect(pipeline_, "source-setup", G_CALLBACK(onSourceSetup), item_.get());
  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline_);
  // A bus watch dispatches on the default main context, so handle() runs on the main thread.
  busWatch_ = gst_bus_add_watch(bus, Callbacks::busMessage, this);
  setStatus("Loading…");
  // Going to PAUSED prerolls; NO_PREROLL marks a live source, for which buffering messages and
  // duration are then ignored.
  live_ = gst_element_set_state(pipeline_, GST_STATE_PAUSED) == GST_STATE_CHANGE_NO_PREROLL;
}

void GstPlayer::applySinkCaps() {
  if (sink_ == nullptr) return;
  // BGRA byte order matches the B8G8R8A8 memory format that showFrame hands to GTK.
  g_autoptr(GstCaps) caps = gst_caps_from_string("video/x-raw,format=BGRA");
  // With no drawn size set, the sink takes frames at whatever size arrives.
  if (drawnWidth_ > 0 && drawnHeight_ > 0) {
    // Square pixels within the bound; the converter upstream picks the size that keeps the
    // picture's shape.
    gst_caps_set_simple(caps, "width", GST_TYPE_INT_RANGE, 1, drawnWidth_, "height", GST_TYPE_INT_RANGE, 1,
                        drawnHeight_, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  }
  g_object_set(sink_, "caps", caps, nullptr);
}

void GstPlayer::setDrawnSize(int widthPx, int heightPx) {
  VEXARI_CHECK_MAIN_THREAD();
  // Bounded to 0..16384; a side of zero, which is also where a negative value ends up, removes the
  // bound in applySinkCaps.
  widthPx = std::clamp(widthPx, 0, 16384);
  heightPx = std::clamp(heightPx, 0, 16384);
  // An unchanged size skips renegotiation.
  if (widthPx == drawnWidth_ && heightPx == drawnHeight_) return;
  drawnWidth_ = widthPx;
  drawnHeight_ = heightPx;
  applySinkCaps();
  // Upstream negotiates again with the new caps at its next frame.
  if (sink_ == nullptr) return;
  if (g_autoptr(GstPad) pad = gst_element_get_static_pad(sink_, "sink"))
    gst_pad_push_event(pad, gst_event_new_reconfigure());
}

void GstPlayer::play() {
  VEXARI_CHECK_MAIN_THREAD();
  wantPlaying_ = true;
  // Before preroll, while buffering or after a failure, only the wish is kept; prerolled() and the
  // buffering handler start playback later.
  if (ready_ && !buffering_ && !failed_) setState(GST_STATE_PLAYING);
  // At most one timer; it keeps running through pauses and reports only while the pipeline is
  // PLAYING.
  if (!progressTimer_ && pipeline_) progressTimer_ = g_timeout_add(kProgressMs, Callbacks::progressTick, this);
}

void GstPlayer::pause() {
  VEXARI_CHECK_MAIN_THREAD();
  wantPlaying_ = false;
  // Clearing the wish keeps the end of preroll or of buffering from restarting playback.
  setState(GST_STATE_PAUSED);
}

void GstPlayer::seek(double seconds) {
  VEXARI_CHECK_MAIN_THREAD();
  // Before preroll a seek is ignored.
  if (!pipeline_ || !ready_) return;
  // A flushing seek to the nearest key unit; negative seconds become 0, and for example 1.5 s
  // becomes 1500000000 ns.
  gst_element_seek_simple(pipeline_, GST_FORMAT_TIME,
                          static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                          static_cast<gint64>(std::max(0.0, seconds) * GST_SECOND));
}

void GstPlayer::setVolume(double volume) {
  VEXARI_CHECK_MAIN_THREAD();
  // NaN or infinity becomes 1.0, then the value is clamped to 0..1; for example 1.7 becomes 1.0
  // and -0.2 becomes 0.0.
  volume_ = std::clamp(std::isfinite(volume) ? volume : 1.0, 0.0, 1.0);
  if (pipeline_) g_object_set(pipeline_, "volume", volume_, nullptr);
}

void GstPlayer::setMuted(bool muted) {
  VEXARI_CHECK_MAIN_THREAD();
  muted_ = muted;
  if (pipeline_) g_object_set(pipeline_, "mute", muted, nullptr);
}

void GstPlayer::stop() {
  VEXARI_CHECK_MAIN_THREAD();
  // Removed first; the id is zeroed so that play() can add another.
  g_clear_handle_id(&progressTimer_, g_source_remove);
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);  // joins the streaming threads
    // Removing the watch keeps handle() from running for a pipeline that is about to go.
    g_clear_handle_id(&busWatch_, g_source_remove);
    // source-setup's data is the item, which goes below; the pipeline may outlive this reference.
    g_signal_handlers_disconnect_by_data(pipeline_, item_.get());
    gst_clear_object(&pipeline_);
  }
  sink_ = nullptr;
  // Owner and parked sample are both cleared on the old slot before it is replaced.
  frames_->owner = nullptr;
  if (GstSample* s = frames_->take()) gst_sample_unref(s);
  frames_ = std::make_shared<FrameSlot>();  // a task still queued for the old one finds no owner
  // An empty paintable also shrinks the picture's intrinsic size to 0x0.
  vexari_frame_paintable_set_texture(VEXARI_FRAME_PAINTABLE(paintable_), nullptr);
  setStatus("");
  item_.reset();
  // Every per-item flag is reset, so the next replaceCurrentItem starts unprepared.
  wantPlaying_ = ready_ = buffering_ = live_ = failed_ = firstFrameShown_ = false;
}

void GstPlayer::progressTick() {
  GstState state = GST_STATE_NULL;
  // A zero timeout reads the current state without waiting for a pending change.
  gst_element_get_state(pipeline_, &state, nullptr, 0);
  gint64 position = 0;
  // A tick outside PLAYING, or with no known position, reports nothing.
  if (state != GST_STATE_PLAYING || !gst_element_query_position(pipeline_, GST_FORMAT_TIME, &position)) return;
  AVPlayerEvent e;
  e.kind = AVPlayerEvent::Kind::Progress;
  e.currentTime = double(position) / GST_SECOND;
  gint64 duration = 0;
  // Live sources report no duration, and a zero or unknown duration is left out of the event.
  if (!live_ && gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &duration) && duration > 0) {
    e.duration = double(duration) / GST_SECOND;
  }
  deliver(e);
}

void GstPlayer::handle(GstMessage* message) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      g_autoptr(GError) error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      AVPlayerEvent e;
      e.kind = AVPlayerEvent::Kind::Error;
      e.reason = error ? error->message : "playback failed";
      if (failed_) return;  // the first error says it; the rest follow from it
      failed_ = true;
      // failed_ also keeps play() and buffering from restarting playback, and it ends the progress
      // timer at its next tick.
      setState(GST_STATE_NULL);
      setStatus("Error: " + e.reason);
      SystemLog::write("video view: cannot play " + item_->URLString().value_or("") + ": " + e.reason);
      deliver(e);
      return;
    }
    case GST_MESSAGE_EOS: {
      AVPlayerEvent e;
      e.kind = AVPlayerEvent::Kind::Ended;
      deliver(e);
      return;
    }
    case GST_MESSAGE_BUFFERING: {
      // Live sources and a failed pipeline ignore buffering.
      if (live_ || failed_) return;
      gint percent = 100;
      gst_message_parse_buffering(message, &percent);
      // Below 100 counts as buffering; for example 40 shows "Buffering 40 %" and, when playing was
      // wanted, pauses until a message of 100 resumes playback.
      const bool low = percent < 100;
      if (low) setStatus("Buffering " + std::to_string(percent) + " %");
      // Events go out only when buffering starts or ends; the percentages in between only update
      // the label.
      if (low == buffering_) return;
      buffering_ = low;
      if (!low) setStatus("");
      if (ready_ && wantPlaying_) setState(low ? GST_STATE_PAUSED : GST_STATE_PLAYING);
      AVPlayerEvent e;
      e.kind = AVPlayerEvent::Kind::Buffering;
      e.buffering = low;
      e.percent = percent;
      deliver(e);
      return;
    }
    case GST_MESSAGE_ASYNC_DONE:
      // ASYNC_DONE from any other source is ignored, and only the first one marks readiness.
      if (!ready_ && GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline_)) prerolled();
      return;
    default:
      return;
  }
}

void GstPlayer::prerolled() {
  // From here on, seek() and play() act on the pipeline.
  ready_ = true;
  AVPlayerEvent e;
  e.kind = AVPlayerEvent::Kind::Ready;
  gint64 duration = 0;
  if (!live_ && gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &duration) && duration > 0) {
    e.duration = double(duration) / GST_SECOND;
  }
  // The stream's own picture size, from the decoded stream as playbin gets it (the sink's
  // frames may be scaled to where they are drawn).
  g_autoptr(GstPad) pad = nullptr;
  // Video pad 0 of playbin carries the decoded stream, ahead of any scaling for the sink.
  g_signal_emit_by_name(pipeline_, "get-video-pad", 0, &pad);
  g_autoptr(GstCaps) caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
  GstVideoInfo info;
  // Without readable caps the event carries no size.
  if (caps && gst_video_info_from_caps(&info, caps)) {
    e.width = GST_VIDEO_INFO_WIDTH(&info);
    e.height = GST_VIDEO_INFO_HEIGHT(&info);
  }
  if (!buffering_) setStatus("");
  deliver(e);
  // Starts playback now if play() was called before preroll.
  if (wantPlaying_ && !buffering_ && pipeline_) setState(GST_STATE_PLAYING);
}

void GstPlayer::showFrame() {
  VEXARI_CHECK_MAIN_THREAD();
  GstSample* sample = frames_->take();
  // Nothing parked means nothing to show.
  if (sample == nullptr) return;
  GstVideoInfo info;
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  // The frame takes over the sample's reference; from below on, the GBytes own the frame.
  auto* frame = new MappedFrame{sample, buffer, {}};
  if (!caps || !buffer || !gst_video_info_from_caps(&info, caps) ||
      !gst_buffer_map(buffer, &frame->map, GST_MAP_READ)) {
    // The sample reference is dropped here, since releaseFrame will not run for this frame.
    gst_sample_unref(sample);
    delete frame;
    return;
  }
  // The texture reads the mapped frame in place; the frame goes when the texture does.
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(frame->map.data, frame->map.size, releaseFrame, frame);
  g_autoptr(GdkTexture) texture =
      gdk_memory_texture_new(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                             GDK_MEMORY_B8G8R8A8_PREMULTIPLIED, bytes, GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
  vexari_frame_paintable_set_texture(VEXARI_FRAME_PAINTABLE(paintable_), texture);
  // Logged and reported once per item; stop() resets the flag.
  if (!firstFrameShown_) {
    firstFrameShown_ = true;
    // Time from replaceCurrentItem to the first shown frame.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sourceSetAt_).count();
    SystemLog::write("video view: first frame of " + item_->URLString().value_or("") + " (" +
                     std::to_string(GST_VIDEO_INFO_WIDTH(&info)) + "x" + std::to_string(GST_VIDEO_INFO_HEIGHT(&info)) +
                     ") shown " + std::to_string(ms) + " ms after its source was set");
    AVPlayerEvent e;
    e.kind = AVPlayerEvent::Kind::FirstFrame;
    deliver(e);
  }
}

}  // namespace vexari::platform
