/*
 * Implements GdkPaintable over one held GdkTexture. Snapshot and intrinsic size go to the texture,
 * and with no texture it draws nothing and has size 0x0. Setting a texture takes a reference and
 * drops the old one. It invalidates the contents every time and the size only when the dimensions
 * change or either texture is absent. Finalize drops the last reference.
 */
#include "platform/desktop/frame_paintable.h"

struct _VexariFramePaintable {
  GObject parent_instance;
  // Owned reference, or null when nothing is shown.
  GdkTexture* texture;
};

static void vexari_frame_paintable_snapshot(GdkPaintable* paintable, GdkSnapshot* snapshot, double width,
                                            double height) {
  auto* self = VEXARI_FRAME_PAINTABLE(paintable);
  if (self->texture) gdk_paintable_snapshot(GDK_PAINTABLE(self->texture), snapshot, width, height);
}

static int vexari_frame_paintable_width(GdkPaintable* paintable) {
  auto* self = VEXARI_FRAME_PAINTABLE(paintable);
  return self->texture ? gdk_texture_get_width(self->texture) : 0;
}

static int vexari_frame_paintable_height(GdkPaintable* paintable) {
  auto* self = VEXARI_FRAME_PAINTABLE(paintable);
  return self->texture ? gdk_texture_get_height(self->texture) : 0;
}

static void vexari_frame_paintable_iface_init(GdkPaintableInterface* iface) {
  iface->snapshot = vexari_frame_paintable_snapshot;
  iface->get_intrinsic_width = vexari_frame_paintable_width;
  iface->get_intrinsic_height = vexari_frame_paintable_height;
}

// Registers the type as a GObject subclass that implements GdkPaintable through the iface_init
// above.
G_DEFINE_TYPE_WITH_CODE(VexariFramePaintable, vexari_frame_paintable, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(GDK_TYPE_PAINTABLE, vexari_frame_paintable_iface_init))

static void vexari_frame_paintable_finalize(GObject* object) {
  g_clear_object(&VEXARI_FRAME_PAINTABLE(object)->texture);
  G_OBJECT_CLASS(vexari_frame_paintable_parent_class)->finalize(object);
}

static void vexari_frame_paintable_class_init(VexariFramePaintableClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = vexari_frame_paintable_finalize;
}

static void vexari_frame_paintable_init(VexariFramePaintable* self) {
  self->texture = nullptr;
}

void vexari_frame_paintable_set_texture(VexariFramePaintable* self, GdkTexture* texture) {
  // Going to or from no texture counts as a resize because the intrinsic size jumps to or from 0;
  // for example 1920x1080 to 1280x720 invalidates the size, and 1920x1080 to 1920x1080 does not.
  const bool resized = !self->texture || !texture ||
                       gdk_texture_get_width(self->texture) != gdk_texture_get_width(texture) ||
                       gdk_texture_get_height(self->texture) != gdk_texture_get_height(texture);
  // Referenced before the old one is cleared, so passing the texture already held cannot drop it
  // to zero references.
  if (texture) g_object_ref(texture);
  g_clear_object(&self->texture);
  self->texture = texture;
  if (resized) gdk_paintable_invalidate_size(GDK_PAINTABLE(self));
  gdk_paintable_invalidate_contents(GDK_PAINTABLE(self));
}
