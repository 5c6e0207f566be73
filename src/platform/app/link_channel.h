// The per-user link channel that keeps one running instance: the first `vexari` holds an
// exclusive lock and listens on a Unix socket; a later `vexari <url>` finds the lock taken
// and hands its link over the socket instead of starting a second application.
//
// Both live in $XDG_RUNTIME_DIR/vexari (or /tmp/vexari-<uid> without it), a directory that
// must belong to the user and be closed to everyone else. The listener accepts links only
// from peers running as the same user.
//
// The exchange: the peer writes the link (possibly empty) and shuts down its writing side;
// the listener answers "ok\n" once the link is accepted, or "refused: <reason>\n". Each
// peer is served on a thread of its own with an overall deadline, so a silent or trickling
// peer neither delays another one nor holds up the channel's end; a failing accept (out of
// descriptors) backs off instead of spinning.
//
// Threads: the listening socket is a source of the application loop (FdWatch), so peers are
// accepted on the main thread while the loop (or a test's crank) runs; each peer is then
// served on a short-lived thread of its own, and `onLink` is called there, possibly on
// several at once. Everything else is called from the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/fd.h"
#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/threads/fd_watch.h"

namespace vexari::platform {

class LinkChannel {
 public:
  // Longest link accepted, and how long a peer may take to send it and close its side.
  static constexpr std::size_t kMaxLink = 64 * 1024;
  static constexpr std::chrono::milliseconds kPeerDeadline{3000};
  // How long a second start waits for an instance that holds the lock but is not yet
  // listening (it is between taking the lock and listening).
  static constexpr std::chrono::milliseconds kListenerWait{3000};
  // Peers served at once; more are refused ("refused: busy").
  static constexpr int kMaxPeers = 16;

  // The channel directory, made owner-only if missing; nothing (after a log line) when it
  // cannot be made or is not private to the user.
  static std::optional<std::filesystem::path> directory();

  // Checks a handed-over text: OK when accepted (the link is then the handler's to deliver),
  // otherwise a failure whose message is the reason it is refused, which the peer is told.
  using LinkHandler = std::function<Status(std::string)>;

  // Becomes the primary instance, listening, with `onLink` called for every link handed over
  // (the channel is answered), or, when another instance is primary, hands `url` (possibly
  // empty) to it (nullptr is answered). Fails with kPermissionDenied when the running
  // instance refused the link, and with another code when the channel is unusable; the
  // message says why.
  static Result<std::unique_ptr<LinkChannel>> claimOrHandOver(const std::string& url, LinkHandler onLink);

  ~LinkChannel();  // stops listening and serving, removes the socket, releases the lock
  LinkChannel(const LinkChannel&) = delete;
  LinkChannel& operator=(const LinkChannel&) = delete;

  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  LinkChannel() = default;
  void acceptOne();  // main thread, when the listening socket is readable
  void servePeer(Fd peer);
  void answerPeer(int fd);  // reads the peer's text and writes the answer; leaves fd open

  std::filesystem::path socketPath_;
  Fd lock_;    // holds the instance lock while open
  Fd listen_;  // the listening socket, once bound
  LinkHandler onLink_;
  Fd stop_;  // an eventfd made readable by the destructor: peers still reading give up
  std::unique_ptr<FdWatch> watch_;
  std::chrono::milliseconds backoff_{0};  // after failing accepts; main thread only

  Mutex peersMu_;
  CondVar peersDone_;
  int peers_ VEXARI_GUARDED_BY(peersMu_) = 0;  // peer threads still running
};

}  // namespace vexari::platform
