/*
 * Finds whether the process may use the network and publishes the state it finds. check takes a
 * number before probing Env::networkAccess. It publishes under publishMu_ only if no
 * later-numbered check has published, posting the notification and, with the alert on, queueing
 * updateAlert on the main queue. start queues the first check and opens a netlink socket whose
 * readability triggers change-only checks; stop removes the watch and closes the socket.
 */
#include "platform/app/network_permission_watcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/app/ui.h"
#include "platform/base/fd.h"
#include "platform/base/no_destructor.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/system_log.h"
#include "platform/threads/dispatch_queue.h"

namespace vexari::platform {

NetworkPermissionWatcher& NetworkPermissionWatcher::shared() {
  static NoDestructor<NetworkPermissionWatcher> watcher;  // lives as long as the process
  return *watcher;
}

void NetworkPermissionWatcher::recheck() {
  check(false);
}

void NetworkPermissionWatcher::check(bool onlyChanges) {
  // The number is taken before the probe and the lock after it, so a slow probe holds up no other
  // check. If check 6 publishes before check 5 finishes, check 5 sees 5 < 6 and is dropped.
  const std::uint64_t number = nextCheck_++;
  const NetworkAccessState state = Env::current().networkAccess();
  std::lock_guard lock(publishMu_);
  if (number < lastPublished_) return;  // a check that began later has published already
  lastPublished_ = number;
  if (onlyChanges && state == state_.load()) return;
  state_ = state;
  NotificationCenter::defaultCenter().post(kStateChangedNotification, this, {{"state", static_cast<int>(state)}});
  if (alertEnabled_) {
    // The alert reads state_ when it runs, not the state found here, so it follows the newest
    // publication.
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
  Fd netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // Subscribes to link changes and to IPv4 and IPv6 address changes.
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (!netlink || ::bind(netlink.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    SystemLog::write("network watcher cannot follow interface changes (" +
                     Status::fromErrno(errno, "netlink").message() + "); it checks once");
    // running_ stays set and the queued first check still runs, so the state is found once.
    return;
  }
  netlink_ = std::move(netlink);
  watch_ = std::make_unique<FdWatch>(netlink_.get(), [this] { netlinkReadable(); });
}

void NetworkPermissionWatcher::stop() {
  if (!running_.exchange(false)) return;
  // The watch is removed before the descriptor it watches is closed.
  watch_.reset();
  netlink_.reset();
}

void NetworkPermissionWatcher::netlinkReadable() {
  // Drain what the kernel sent; its content does not matter, only that something changed.
  char buf[8192];
  // The socket is nonblocking, so this reads until recv reports no more data or an error, and the
  // socket stops being readable until the next change.
  while (::recv(netlink_.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  check(true);
}

void NetworkPermissionWatcher::updateAlert(NetworkAccessState state) {
  // The alert counts as shown while it is still attached to a presenting controller.
  const bool shown = alert_ && alert_->presentingViewController() != nullptr;
  if (state == NetworkAccessState::Restricted && alertEnabled_) {
    if (shown) return;
    UIWindow* window = UIApplication::shared().keyWindow();
    // Without a key window that has a root controller, nothing is shown now; a later check may try
    // again.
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
  // Any other state, or the alert turned off, takes a shown alert away.
  if (shown) alert_->dismissViewController(true, nullptr);
  alert_.reset();
}

}  // namespace vexari::platform
