// GtkViewSurface: a root of script-rendered views in the window. One widget draws the whole
// tree it is handed (native_view.h) with GtkSnapshot: backgrounds, borders with per-corner
// radii, shadows, opacity, clips, transforms, zIndex order, text layouts, images as textures
// with their resize mode and tint, switches, activity indicators, and a player's paintable.
// Text inputs are real GTK editables (GtkText, GtkTextView) placed over their views, so the
// input method and the clipboard work as in any GTK entry.
//
// Input becomes what the UI room expects: a pressed button or a touch is a touch on the view
// drawn under it (hit-tested on the snapshot shown); a drag that moves more than a few pixels
// over a scroll view becomes a scroll of it (the touch is cancelled, as when a scroll takes a
// touch over on the phone); the wheel scrolls the innermost scroll view under the pointer
// that can move that way; arrow, page and Home/End keys scroll the last scroll view used.
//
// Threads: main thread only.
#pragma once

#include <memory>

#include "platform/app/native_view.h"

typedef struct _GtkWidget GtkWidget;

namespace vexari::platform {

class GtkViewSurface : public ViewSurface {
 public:
  explicit GtkViewSurface(Size size);
  ~GtkViewSurface() override;

  void present(std::shared_ptr<const DisplayNode> root) override;
  std::shared_ptr<const DisplayNode> presented() const override;
  Size size() const override;
  void focus(int tag) override;
  void blur(int tag) override;

  GtkWidget* widget() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace vexari::platform
