#include "platform/app/network_permission_watcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include "platform/base/no_destructor.h"

#include <cerrno>
#include <cstring>

#include "platform/app/ui.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/system_log.h"

namespace vexari::platform {

NetworkPermissionWatcher& NetworkPermissionWatcher::shared() {
  static NoDestructor<NetworkPermissionWatcher> watcher;  // lives as long as the process
  return *watcher;
}

void NetworkPermissionWatcher::recheck() {
  check(false);
}

void NetworkPermissionWatcher::check(bool onlyChanges) {
  const std::uint64_t number = nextCheck_++;
  const NetworkAccessState state = Env::current().networkAccess();
  std::lock_guard lock(publishMu_);
  if (number < lastPublished_) return;  // a check that began later has published already
  lastPublished_ = number;
  if (onlyChanges && state == state_.load()) return;
  state_ = state;
  NotificationCenter::defaultCenter().post(kStateChangedNotification, this, {{"state", static_cast<int>(state)}});
  if (alertEnabled_) {
    DispatchQueue::main()->async([this] { updateAlert(state_.load()); });
  }
}

void NetworkPermissionWatcher::start() {
  if (running_.exchange(true)) return;
  // The first check waits for the main queue, so whoever starts the watcher during launch
  // can register for its notification first and the alert finds the window.
  DispatchQueue::main()->async([this] {
    if (running_) recheck();
  });
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) {
    // Without a stop signal the thread could not be ended: check once and follow nothing.
    SystemLog::write(std::string("network watcher cannot follow interface changes (eventfd: ") + std::strerror(errno) +
                     "); it checks once");
    return;
  }
  thread_ = std::make_unique<std::thread>([this] { watch(); });
}

void NetworkPermissionWatcher::stop() {
  if (!running_.exchange(false)) return;
  if (thread_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    thread_->join();
    thread_.reset();
  }
  if (stopFd_ >= 0) ::close(stopFd_);
  stopFd_ = -1;
}

void NetworkPermissionWatcher::watch() {
  const int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (nl < 0 || ::bind(nl, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    SystemLog::write("network watcher cannot follow interface changes (netlink unavailable); it checks once");
    if (nl >= 0) ::close(nl);
    return;
  }
  char buf[8192];
  for (;;) {
    pollfd fds[2] = {{nl, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    // Drain what the kernel sent; its content does not matter, only that something changed.
    while (::recv(nl, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    check(true);
  }
  ::close(nl);
}

void NetworkPermissionWatcher::updateAlert(NetworkAccessState state) {
  const bool shown = alert_ && alert_->presentingViewController() != nullptr;
  if (state == NetworkAccessState::Restricted && alertEnabled_) {
    if (shown) return;
    UIWindow* window = UIApplication::shared().keyWindow();
    if (window == nullptr || !window->rootViewController) return;
    alert_ = std::make_shared<UIAlertController>(kAlertTitle, kAlertMessage, UIAlertController::Style::Alert);
    alert_->addAction(UIAlertAction("取消", UIAlertAction::Style::Cancel));
    alert_->addAction(UIAlertAction("设置", UIAlertAction::Style::Default, [](const UIAlertAction&) {
      UIApplication& app = UIApplication::shared();
      if (app.canOpenURL(UIApplication::kOpenSettingsURLString)) app.openURL(UIApplication::kOpenSettingsURLString);
    }));
    window->rootViewController->presentViewController(alert_, true, nullptr);
    return;
  }
  if (shown) alert_->dismissViewController(true, nullptr);
  alert_.reset();
}

}  // namespace vexari::platform
