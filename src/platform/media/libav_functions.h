// LibavFunctions: the libavformat, libavcodec and libavutil functions the headless players
// call, reached through the player module, libvexari_player.so, which links those libraries.
// The app opens the module (SharedModule) only when it first reads a stream, so a start that
// plays nothing never loads libavformat and the hundred libraries it pulls in (codecs, TLS,
// network file systems, sound and picture formats).
//
// The module and the app are built from the same headers: each member has the type of the
// function it stands for, and the module's table carries its size and the libavformat
// version it was built with, which must be the app's.
//
// Threads: any; the table is made once and never changes.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <cstddef>

#include "platform/base/status.h"

namespace vexari::platform {

struct LibavFunctions {
  std::size_t size = sizeof(LibavFunctions);
  unsigned avformatVersion = LIBAVFORMAT_VERSION_INT;

  decltype(&::avformat_alloc_context) avformat_alloc_context = nullptr;
  decltype(&::avformat_open_input) avformat_open_input = nullptr;
  decltype(&::avformat_find_stream_info) avformat_find_stream_info = nullptr;
  decltype(&::av_find_best_stream) av_find_best_stream = nullptr;
  decltype(&::avformat_seek_file) avformat_seek_file = nullptr;
  decltype(&::av_read_frame) av_read_frame = nullptr;
  decltype(&::avformat_close_input) avformat_close_input = nullptr;
  decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
  decltype(&::av_packet_unref) av_packet_unref = nullptr;
  decltype(&::av_packet_free) av_packet_free = nullptr;
  decltype(&::av_dict_set) av_dict_set = nullptr;
  decltype(&::av_dict_set_int) av_dict_set_int = nullptr;
  decltype(&::av_dict_free) av_dict_free = nullptr;
  decltype(&::av_strerror) av_strerror = nullptr;
  decltype(&::av_log_set_level) av_log_set_level = nullptr;

  // The table, from the player module opened on the first call (libavformat's log then
  // shows errors only). Fails, saying what to do, when the module is missing or was built
  // against another libavformat; every later call answers the same.
  static Result<const LibavFunctions*> get();

  // The module's file name, and the C function it exports to hand over its table.
  static constexpr const char* kModuleName = "libvexari_player.so";
  static constexpr const char* kModuleEntry = "vexari_player_libav";
  using ModuleEntry = const LibavFunctions* (*)();
};

}  // namespace vexari::platform
