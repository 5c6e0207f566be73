// The per-user link channel that keeps one running instance: the first `vexari` holds an
// exclusive lock and listens on a Unix socket; a later `vexari <url>` finds the lock taken
// and hands its link over the socket instead of starting a second application.
//
// Both live in $XDG_RUNTIME_DIR/vexari (or /tmp/vexari-<uid> without it), a directory that
// must belong to the user and be closed to everyone else. The listener accepts links only
// from peers running as the same user.
//
// Threads: the listener runs its own thread and calls `onLink` there; everything else is
// called from the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vexari::platform {

class LinkChannel {
 public:
  // The channel directory, made owner-only if missing; nothing (after a log line) when it
  // cannot be made or is not private to the user.
  static std::optional<std::filesystem::path> directory();

  enum class Outcome { Primary, HandedOver, Failed };

  // Becomes the primary instance (listening, with `onLink` called for every link handed
  // over) or, when another instance is primary, hands `url` (possibly empty) to it.
  // `channel` is set only for Primary. Failed: the channel is unusable; `error` says why.
  static Outcome claimOrHandOver(const std::string& url, std::function<void(std::string)> onLink,
                                 std::unique_ptr<LinkChannel>& channel, std::string& error);

  ~LinkChannel();  // stops listening, removes the socket, releases the lock
  LinkChannel(const LinkChannel&) = delete;
  LinkChannel& operator=(const LinkChannel&) = delete;

  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  LinkChannel() = default;
  void serve();

  std::filesystem::path socketPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::function<void(std::string)> onLink_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace vexari::platform
