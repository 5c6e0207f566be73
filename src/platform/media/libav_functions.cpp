/*
 * Loads the player module on first use and hands out its table of libav functions, or the status
 * that says why it cannot. The first answer, success or failure, is cached and returned on every
 * later call.
 */
#include "platform/media/libav_functions.h"

#include "platform/base/no_destructor.h"
#include "platform/foundation/shared_module.h"

namespace vexari::platform {
namespace {

constexpr const char* kReinstall = "; install vexari again to play media";

Result<const LibavFunctions*> load() {
  Result<void*> entry =
      SharedModule::openEntry(LibavFunctions::kModuleName, LibavFunctions::kModuleEntry, "the player module");
  if (!entry) {
    const std::string why = entry.status().message() + kReinstall;
    // A missing module stays "not found" so callers can tell it apart from a module that exists
    // but could not be opened.
    return entry.status().isNotFound() ? Status::notFound(why) : Status::unavailable(why);
  }
  const LibavFunctions* table = reinterpret_cast<LibavFunctions::ModuleEntry>(*entry)();
  // The size and version checks catch a module built from other headers, whose member layout or
  // libavformat need not match the app's.
  if (table == nullptr || table->size != sizeof(LibavFunctions) || table->avformatVersion != LIBAVFORMAT_VERSION_INT) {
    return Status::unavailable(std::string("the player module ") + LibavFunctions::kModuleName +
                               " was built for another libavformat" + kReinstall);
  }
  table->av_log_set_level(AV_LOG_ERROR);
  return table;
}

}  // namespace

Result<const LibavFunctions*> LibavFunctions::get() {
  // The function-local static is built once even under concurrent first calls, and never
  // destroyed, so reading threads can still use it during exit.
  static const NoDestructor<Result<const LibavFunctions*>> table(load());  // read by the reading threads
  return *table;
}

}  // namespace vexari::platform
