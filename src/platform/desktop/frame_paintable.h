// The player's picture as a paintable: the newest frame's texture, drawn at whatever size it is
// asked for. Setting a frame invalidates its contents (and its size when that changed), so
// whatever draws it (the view's GtkPicture, a script-rendered tree's surface) draws again.
// Main thread only.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS
#define VEXARI_TYPE_FRAME_PAINTABLE (vexari_frame_paintable_get_type())
G_DECLARE_FINAL_TYPE(VexariFramePaintable, vexari_frame_paintable, VEXARI, FRAME_PAINTABLE, GObject)
G_END_DECLS

// Shows `texture` (a reference is taken), or nothing.
void vexari_frame_paintable_set_texture(VexariFramePaintable* self, GdkTexture* texture);
