/*
 * Binds the loopback sockets of one port and runs a thread that accepts on them and posts each
 * connection to an event loop. It also keeps the handler that a server has attached, so
 * connections can fetch it or wait for one. PortRegistry maps ports to shared listeners and keeps
 * a holder count under its own mutex; the last release closes the listener. A request that finds
 * no handler queues a Waiter. The Waiter is finished once, by the next attach, by close, or by its
 * own timer after the attach wait, and always by posting onto the waiter's loop. close() marks the
 * listener closed, drops the handler, wakes the accepting thread through an eventfd, joins it, and
 * only then closes the sockets.
 */
#include "platform/http_server/port_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/foundation/system_log.h"
#include "platform/http_server/event_loop.h"
#include "platform/http_server/http_connection.h"

namespace vexari::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Whether a failure to bind ::1 says that this system has no IPv6 loopback, rather than that
// something else holds the port.
bool noSuchAddress(int error) {
  // Any error other than these three is read as a missing ::1, including a failure that left errno
  // at 0.
  return error != EADDRINUSE && error != EACCES && error != EPERM;
}

// A connection is a descriptor: the soft open-file limit (often 1024) is raised to the hard
// one, so that the server can hold the connections its rules promise.
void raiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    // Nothing is done when the limit cannot be read or when the soft limit already equals the hard
    // one.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  });
}

// A listening socket on `host` (an address text) and `port`, or why not (errno set).
Fd listenOn(const char* host, int port, bool v6) {
  // The listening socket is non-blocking, so the accepting thread can call accept4 repeatedly
  // until it fails instead of blocking.
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  // SO_REUSEADDR only: SO_REUSEPORT would let a second process share the port unnoticed.
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // inherited by accepted sockets
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, host, &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host, &a->sin_addr);
    length = sizeof *a;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    // errno is saved around reset(), whose close could overwrite it, so the caller still reads the
    // bind or listen error.
    const int error = errno;
    fd.reset();
    errno = error;
  }
  return fd;
}

}  // namespace

struct PortListener::Waiter {
  EventLoop* loop;
  std::function<void(std::shared_ptr<const Handler>)> then;
  std::shared_ptr<boost::asio::steady_timer> timer;
  std::atomic<bool> done{false};
  // Hands `handler` over once, on the waiter's loop.
  void finish(std::shared_ptr<const Handler> handler, const std::shared_ptr<Waiter>& self) {
    // The timer, wakeWaiters and awaitHandler can all finish the same waiter, from different
    // threads; only the first call goes on.
    if (done.exchange(true)) return;
    boost::asio::post(loop->context(), [self, handler = std::move(handler)] {
      // This cancels a timer that has not fired yet; its handler then gets an error code and does
      // nothing.
      self->timer->cancel();
      // `then` is moved out, so what it captures is released after this single call.
      auto then = std::move(self->then);
      then(handler);
    });
  }
};

PortListener::PortListener(int port, std::chrono::seconds attachWait) : port_(port), attachWait_(attachWait) {}

PortListener::~PortListener() {
  close();
}

void PortListener::bind() {
  raiseOpenFileLimit();
  for (const char* host : {"127.0.0.1", "::1"}) {
    // The address text decides the family: only "::1" starts with a colon.
    const bool v6 = host[0] == ':';
    // errno is cleared first, so a failure that sets no errno is reported as "bind failed".
    errno = 0;
    Fd fd = listenOn(host, port_, v6);
    if (!fd) {
      const int error = errno;
      Status failed =
          Status::unavailable(std::string("cannot listen on ") + host + " port " + std::to_string(port_) + ": " +
                              (error ? std::strerror(error) : "bind failed") + "; is another program using that port?");
      SystemLog::write("HTTP server: " + failed.message());
      (v6 ? ipv6_ : ipv4_) = std::move(failed);
      if (v6) ipv6Missing_ = noSuchAddress(error);
      continue;
    }
    sockets_.emplace_back(std::move(fd), v6);
  }
  // When neither address is bound, there is no eventfd and no thread, and listening() stays false.
  if (sockets_.empty()) return;
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  try {
    acceptor_ = std::thread([this] { acceptLoop(); });
  } catch (const std::system_error& e) {
    SystemLog::write(std::string("HTTP server: cannot start the accepting thread: ") + e.what());
    const Status failed =
        Status::unavailable("cannot listen on port " + std::to_string(port_) + ": cannot start a thread: " + e.what());
    // Without a thread nothing accepts. Both addresses therefore report the failure, and clearing
    // the sockets makes listening() false, so the registry replaces this listener on the next
    // acquire.
    ipv4_ = failed;
    ipv6_ = failed;
    sockets_.clear();
  }
}

Status PortListener::status() const {
  if (!ipv4_.ok()) return ipv4_;
  if (!ipv6_.ok() && !ipv6Missing_) return ipv6_;
  return Status();
}

void PortListener::acceptLoop() {
  std::vector<pollfd> fds;
  for (const auto& [fd, v6] : sockets_) fds.push_back({fd.get(), POLLIN, 0});
  // The eventfd is the last entry, so fds.back() is the wake-up, and the accepting loop below
  // walks every entry except it.
  fds.push_back({wake_.get(), POLLIN, 0});
  bool backOff = false;  // out of descriptors: wait before accepting again
  for (;;) {
    // While backing off, only the wake-up is watched, for a short while.
    const int n = ::poll(backOff ? &fds.back() : fds.data(), backOff ? 1 : fds.size(), backOff ? 50 : -1);
    // After a back-off pass, every socket is tried anyway. accept4 on a non-blocking socket with
    // nothing pending fails with EAGAIN, which just ends that socket's turn.
    backOff = false;
    // This is checked after every wake-up, because close() sets closed_ before it writes to the
    // eventfd.
    if (closed_.load()) return;
    if (n < 0 && errno != EINTR) return;
    // Each listening socket is drained until accept4 fails, whatever poll reported for it.
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      for (;;) {
        const int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            static std::atomic<bool> logged{false};
            // This is logged once per process, however often descriptors run out.
            if (!logged.exchange(true)) SystemLog::write("HTTP server: out of descriptors; accepting again shortly");
            backOff = true;
          }
          break;
        }
        // At kMaxConnections the new socket is closed at once; connections that are already open
        // are left alone.
        if (connections.load() >= HttpServer::kMaxConnections) {
          ::close(client);
          continue;
        }
        // The connection is counted here, before any loop sees it, so the limit also covers
        // connections still on their way to a loop.
        ++connections;
        const auto acceptedAt = Clock::now();
        EventLoop& loop = EventLoop::next();
        // The lambda holds the listener, so the object lives on past close() until every posted
        // connection has started.
        boost::asio::post(loop.context(), [&loop, client, self = shared_from_this(), acceptedAt] {
          HttpConnection::start(loop, client, self, acceptedAt);
        });
      }
    }
  }
}

std::shared_ptr<const PortListener::Handler> PortListener::handler() {
  std::lock_guard lock(mu_);
  return handler_;
}

void PortListener::awaitHandler(EventLoop& loop, std::function<void(std::shared_ptr<const Handler>)> then) {
  auto waiter = std::make_shared<Waiter>();
  waiter->loop = &loop;
  waiter->then = std::move(then);
  // The timer is set here, so the attach wait counts from this call.
  waiter->timer = std::make_shared<boost::asio::steady_timer>(loop.context(), attachWait_);
  std::shared_ptr<const Handler> now;
  {
    std::lock_guard lock(mu_);
    // A closed listener hands over its null handler at once instead of queueing the waiter.
    if (handler_ || closed_.load()) {
      now = handler_;
    } else {
      waiters_.push_back(waiter);
    }
  }
  // closed_ is read again outside the lock, so a close that lands after the push still finishes
  // this waiter. Together with wakeWaiters that can mean two finish calls, which done reduces to
  // one.
  if (now || closed_.load()) {
    waiter->finish(now, waiter);
    return;
  }
  // A cancelled timer sets ec, and then nothing happens here. A waiter finished by its timer stays
  // in waiters_ until the next wakeWaiters, where finish returns at once.
  waiter->timer->async_wait([waiter](const boost::system::error_code& ec) {
    if (!ec) waiter->finish(nullptr, waiter);
  });
}

void PortListener::wakeWaiters() {
  std::vector<std::shared_ptr<Waiter>> waiting;
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(mu_);
    // The waiters are taken under the lock and finished outside it. Each receives the same handler
    // snapshot, which is null after close.
    waiting.swap(waiters_);
    handler = handler_;
  }
  for (const auto& w : waiting) w->finish(handler, w);
}

void PortListener::attach(const void* server, std::shared_ptr<const Handler> handler) {
  {
    std::lock_guard lock(mu_);
    // The previous server is replaced without notice; its later detach does nothing because owner_
    // then differs.
    owner_ = server;
    handler_ = std::move(handler);
  }
  wakeWaiters();
}

void PortListener::detach(const void* server) {
  std::lock_guard lock(mu_);
  if (owner_ != server) return;
  owner_ = nullptr;
  // Waiters are not woken here, so queued requests keep waiting for the next attach, for close, or
  // for their timer.
  handler_.reset();
}

bool PortListener::isAttached(const void* server) {
  std::lock_guard lock(mu_);
  return owner_ == server && handler_ != nullptr;
}

void PortListener::close() {
  // exchange makes close idempotent: the destructor's call after an explicit close returns here.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    handler_.reset();
    owner_ = nullptr;
  }
  if (acceptor_.joinable()) {
    const std::uint64_t one = 1;
    // The write wakes poll in the accepting thread, which then sees closed_ and returns.
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    acceptor_.join();  // it only accepts: it returns at once
  }
  // The sockets are cleared only after the join, so the thread never polls a closed descriptor.
  sockets_.clear();  // the port is free from here on
  // Queued requests get the null handler set above instead of waiting out their timers.
  wakeWaiters();
}

PortRegistry& PortRegistry::instance() {
  static NoDestructor<PortRegistry> registry;
  return *registry;
}

std::shared_ptr<PortListener> PortRegistry::acquire(int port, std::chrono::seconds attachWait) {
  std::lock_guard lock(mu_);
  auto& slot = ports_[port];
  // A listener that bound nothing is replaced, so each acquire tries binding again; the holders of
  // the old listener keep it.
  if (!slot || !slot->listening()) {
    slot = std::make_shared<PortListener>(port, attachWait);
    slot->bind();
  }
  // The holder is counted even when binding failed, so the matching release still balances it.
  ++slot->holders_;
  return slot;
}

void PortRegistry::release(const std::shared_ptr<PortListener>& listener) {
  std::lock_guard lock(mu_);
  if (--listener->holders_ > 0) return;
  auto it = ports_.find(listener->port());
  // The entry is erased only if the slot still holds this listener, so a replaced, unbound
  // listener cannot remove its successor.
  if (it != ports_.end() && it->second == listener) ports_.erase(it);
  // close runs under the registry's mutex, so a concurrent acquire of the port waits until the
  // sockets are gone and can then bind again.
  listener->close();
}

}  // namespace vexari::platform
