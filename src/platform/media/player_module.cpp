// The player module, libvexari_player.so: the one file that links libavformat, libavcodec and
// libavutil. It hands the app their functions as a table (LibavFunctions) and uses nothing of
// the app's, so it opens in any program built from this tree.
#include "platform/media/libav_functions.h"

extern "C" __attribute__((visibility("default"))) const vexari::platform::LibavFunctions* vexari_player_libav() {
  static const vexari::platform::LibavFunctions table{
      .size = sizeof(vexari::platform::LibavFunctions),
      .avformatVersion = LIBAVFORMAT_VERSION_INT,
      .avformat_alloc_context = &::avformat_alloc_context,
      .avformat_open_input = &::avformat_open_input,
      .avformat_find_stream_info = &::avformat_find_stream_info,
      .av_find_best_stream = &::av_find_best_stream,
      .avformat_seek_file = &::avformat_seek_file,
      .av_read_frame = &::av_read_frame,
      .avformat_close_input = &::avformat_close_input,
      .av_packet_alloc = &::av_packet_alloc,
      .av_packet_unref = &::av_packet_unref,
      .av_packet_free = &::av_packet_free,
      .av_dict_set = &::av_dict_set,
      .av_dict_set_int = &::av_dict_set_int,
      .av_dict_free = &::av_dict_free,
      .av_strerror = &::av_strerror,
      .av_log_set_level = &::av_log_set_level,
  };
  return &table;
}
