// The network-permission watcher: tells whether the process has been denied the network and
// follows changes.
//
// Restricted (state 3) means: opening an internet socket is refused (EACCES/EPERM), or the
// process's network namespace holds no interface besides loopback (a sandbox without
// network). Interfaces that exist but are down (airplane mode, cable out) are not
// Restricted. The system is asked through Env::networkAccess, so a test decides what the
// watcher finds. Changes are followed through a netlink socket that the application loop
// watches (FdWatch).
//
// Every check that finds a state posts kStateChangedNotification (user info {"state": n}):
// the first check runs on the main queue after start(), later ones on the main thread when
// the kernel reports an interface or address change that alters the state. Checks that
// overlap publish in the order they began: a check whose result arrives after that of a
// later one is dropped, so the state kept (and the alert) is always the newest. With the
// automatic alert on, the watcher presents its alert on the key window's root view
// controller while the state is Restricted and takes it away when it changes.
//
// Threads: start/stop/setAlertEnabled from the main thread; currentState and recheck from
// any thread. Notifications are posted with the publishing lock held: a handler may call
// recheck (the lock is recursive) but must not wait for another thread that does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/env.h"
#include "platform/base/fd.h"
#include "platform/threads/fd_watch.h"

namespace vexari::platform {

template <typename T>
class NoDestructor;

class UIAlertController;

class NetworkPermissionWatcher {
 public:
  static constexpr const char* kStateChangedNotification = "NetworkAccessibilityChangedNotification";
  static constexpr const char* kAlertTitle = "网络连接失败";
  static constexpr const char* kAlertMessage = "检测到网络权限可能未开启，您可以在“设置”中检查蜂窝移动网络";

  static NetworkPermissionWatcher& shared();

  void setAlertEnabled(bool enabled) { alertEnabled_ = enabled; }
  bool alertEnabled() const { return alertEnabled_; }
  void start();
  void stop();
  bool isRunning() const { return running_; }
  NetworkAccessState currentState() const { return state_.load(); }

  // Runs a check now on the calling thread and posts its state.
  void recheck();

 private:
  template <typename T>
  friend class NoDestructor;
  NetworkPermissionWatcher() = default;
  void netlinkReadable();  // main thread
  // Probes and publishes; `onlyChanges` posts nothing when the state stays the same.
  void check(bool onlyChanges);
  void updateAlert(NetworkAccessState state);

  std::atomic<bool> alertEnabled_{false};
  std::atomic<bool> running_{false};
  std::atomic<NetworkAccessState> state_{NetworkAccessState::Checking};
  std::atomic<std::uint64_t> nextCheck_{1};  // numbers the checks in the order they begin
  std::recursive_mutex publishMu_;           // orders publications; guards lastPublished_
  std::uint64_t lastPublished_ = 0;
  Fd netlink_;                                // follows interface changes; main thread only
  std::unique_ptr<FdWatch> watch_;            // main thread only
  std::shared_ptr<UIAlertController> alert_;  // main thread only
};

}  // namespace vexari::platform
