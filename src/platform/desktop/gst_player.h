// GstPlayer: the desktop form's AVPlayer: GStreamer's playbin with an appsink whose BGRA
// frames become GdkMemoryTextures shown by a paintable of its own (in a GtkPicture, and in any
// script-rendered tree that draws the player), at normal speed with sound (autoaudiosink;
// silence where there is no sound device). Its widget shows the picture on black, with what a
// person should know as text over it: "Loading…", "Buffering 40 %", "Error: <reason>".
//
// Why playbin and an appsink: playbin reads HLS (live ones too, until stopped), takes the
// item's header fields (source-setup), and reports buffering, errors with their reasons,
// duration and the end on its bus, which is a source of the application loop's context; GTK
// 4.8 in Debian has no GStreamer sink of its own, and its GtkMediaFile reports neither
// buffering nor header fields. docs/architecture.md says more.
//
// Events: Ready once the item has prerolled (duration from a query, nothing for a live
// stream; size from the negotiated caps), Progress every 250 ms while playing, Buffering when
// the buffer runs low and when it is full again (playback waits meanwhile, except for live
// streams), Ended at the end of stream, Error from the bus, FirstFrame when the first frame of
// an item is handed to the paintable (the preroll frame of a paused item too), which also writes
// one log line with the time since its source was set.
//
// Threads: the AVPlayer contract (main thread). Frames arrive on GStreamer's streaming thread,
// which keeps only the newest one and hands it to the main queue; stop() sets the pipeline to
// NULL, which joins the streaming threads, before anything they use goes away.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/media/av_player.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GstElement GstElement;
typedef struct _GstMessage GstMessage;

namespace vexari::platform {

class GstPlayer : public AVPlayer {
 public:
  GstPlayer();
  ~GstPlayer() override;

  void replaceCurrentItem(std::shared_ptr<AVPlayerItem> item) override;
  void play() override;
  void pause() override;
  void seek(double seconds) override;
  void stop() override;
  void setMuted(bool muted) override;
  void setVolume(double volume) override;
  void* paintable() const override { return paintable_; }
  // Frames are converted no larger than this (their shape kept): the appsink's caps are
  // bounded and the pipeline scales before it converts to BGRA, so a 1080p stream drawn
  // at 640x360 is converted and uploaded at 640x360.
  void setDrawnSize(int widthPx, int heightPx) override;

  // The view's widget: the picture with the status text over it.
  GtkWidget* widget() const { return overlay_; }

  struct FrameSlot;  // the newest frame, between the streaming thread and the main thread
  // Shows the newest frame; the main-queue task that a new frame queues calls it.
  void showFrame();

 private:
  struct Callbacks;  // the GLib and GStreamer callbacks, with their own signatures
  friend struct Callbacks;

  void progressTick();
  void handle(GstMessage* message);
  void prerolled();
  void setStatus(const std::string& text);
  void setState(int state);
  void applySinkCaps();

  void* paintable_ = nullptr;     // the newest frame (a GdkPaintable of ours), owned
  GtkWidget* overlay_ = nullptr;  // owned (a reference of ours)
  GtkWidget* picture_ = nullptr;
  GtkWidget* status_ = nullptr;
  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;  // the appsink, owned by pipeline_
  int drawnWidth_ = 0;          // setDrawnSize's bound, 0 for none
  int drawnHeight_ = 0;
  unsigned busWatch_ = 0;
  unsigned progressTimer_ = 0;
  std::shared_ptr<FrameSlot> frames_;
  bool muted_ = false;
  double volume_ = 1;
  bool wantPlaying_ = false;
  bool ready_ = false;
  bool buffering_ = false;
  bool live_ = false;
  bool failed_ = false;
  bool firstFrameShown_ = false;
  std::chrono::steady_clock::time_point sourceSetAt_;
};

}  // namespace vexari::platform
