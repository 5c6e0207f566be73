#include "platform/threads/fd_watch.h"

#include <glib.h>

#include "platform/threads/application_loop.h"

namespace vexari::platform {

// A custom source: the descriptor's tag, and the callback. A pause drops the tag's events and
// sets the source's ready time to when the watch resumes.
struct FdWatch::Source {
  GSource base;
  gpointer tag;
  Callback* onReadable;
};

namespace {

gboolean dispatch(GSource* g, GSourceFunc, gpointer) {
  auto* s = reinterpret_cast<FdWatch::Source*>(g);
  const gint64 readyTime = g_source_get_ready_time(g);
  if (readyTime >= 0) {
    if (g_source_get_time(g) < readyTime) return G_SOURCE_CONTINUE;
    g_source_set_ready_time(g, -1);
    g_source_modify_unix_fd(g, s->tag, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
    return G_SOURCE_CONTINUE;  // the next iteration polls the descriptor again
  }
  if (g_source_query_unix_fd(g, s->tag) != 0) (*s->onReadable)();
  return G_SOURCE_CONTINUE;
}

void finalize(GSource* g) {
  delete reinterpret_cast<FdWatch::Source*>(g)->onReadable;
}

GSourceFuncs gFuncs = {nullptr, nullptr, dispatch, finalize, nullptr, nullptr};

}  // namespace

FdWatch::FdWatch(int fd, Callback onReadable) {
  GSource* g = g_source_new(&gFuncs, sizeof(Source));
  source_ = reinterpret_cast<Source*>(g);
  source_->onReadable = new Callback(std::move(onReadable));
  source_->tag = g_source_add_unix_fd(g, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
  g_source_attach(g, ApplicationLoop::context());
}

FdWatch::~FdWatch() {
  GSource* g = &source_->base;
  g_source_destroy(g);
  g_source_unref(g);
}

void FdWatch::pauseFor(std::chrono::milliseconds pause) {
  GSource* g = &source_->base;
  g_source_modify_unix_fd(g, source_->tag, static_cast<GIOCondition>(0));
  g_source_set_ready_time(g,
                          g_source_get_time(g) + std::chrono::duration_cast<std::chrono::microseconds>(pause).count());
}

}  // namespace vexari::platform
