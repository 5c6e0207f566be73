// PortListener: the listening sockets of one port of the embedded HTTP server (127.0.0.1 and
// ::1), the thread that accepts on them and hands each connection to an event loop, and the
// handler of the server that answers on the port now. PortRegistry: the listeners of this
// process by port, so that a port is bound once however many hold it. Internal to
// platform/net; see http_server.h for the rules they keep.
//
// The accepting thread does nothing but accept (it never waits for a request), so closing a
// listener joins it at once and the port is free when close() returns.
//
// Threads: every member is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/no_destructor.h"
#include "platform/base/status.h"
#include "platform/http_server/http_server.h"

namespace vexari::platform {

class EventLoop;

class PortListener : public std::enable_shared_from_this<PortListener> {
 public:
  using Handler = HttpServer::Handler;

  PortListener(int port, std::chrono::seconds attachWait);
  ~PortListener();

  int port() const { return port_; }

  // Binds and listens on every loopback address it can, logging each it cannot, and starts
  // accepting.
  void bind();
  // Some address is listening.
  bool listening() const { return !sockets_.empty(); }
  // OK when 127.0.0.1 is listening and ::1 is too, unless this system has no IPv6 loopback;
  // otherwise the failure of the address that is not ("cannot listen on 127.0.0.1 port 8998:
  // Address already in use; is another program using that port?").
  Status status() const;

  // The handler of `server` answers from now on; the one attached before stops answering.
  void attach(const void* server, std::shared_ptr<const Handler> handler);
  // `server` stops answering, when it is the one attached.
  void detach(const void* server);
  bool isAttached(const void* server);

  // The attached handler, or nothing.
  std::shared_ptr<const Handler> handler();
  // Calls `then` on `loop` with the next handler attached, or with nothing after the attach
  // wait or when the listener closes.
  void awaitHandler(EventLoop& loop, std::function<void(std::shared_ptr<const Handler>)> then);

  // Closes the sockets at once; connections finish the request they are answering.
  void close();
  bool closed() const { return closed_.load(); }

  // Connections accepted and not yet closed.
  std::atomic<std::size_t> connections{0};

 private:
  void acceptLoop();
  void wakeWaiters();

  const int port_;
  const std::chrono::seconds attachWait_;
  std::vector<std::pair<Fd, bool>> sockets_;  // listening, and whether IPv6
  Fd wake_;                                   // an eventfd that ends the accepting thread
  std::thread acceptor_;
  Status ipv4_;               // binding 127.0.0.1
  Status ipv6_;               // binding ::1
  bool ipv6Missing_ = false;  // ::1 failed because the system has no IPv6 loopback
  std::atomic<bool> closed_{false};

  std::mutex mu_;
  std::shared_ptr<const Handler> handler_;  // of the attached server, or none
  const void* owner_ = nullptr;             // the attached server
  struct Waiter;
  std::vector<std::shared_ptr<Waiter>> waiters_;

  friend class PortRegistry;
  int holders_ = 0;  // guarded by the registry's mutex
};

class PortRegistry {
 public:
  // Never destroyed: listeners may close during exit.
  static PortRegistry& instance();

  // The port's listener, bound now unless something in this process holds it already.
  std::shared_ptr<PortListener> acquire(int port, std::chrono::seconds attachWait);
  // One holder less; the last closes the listener.
  void release(const std::shared_ptr<PortListener>& listener);

 private:
  template <typename>
  friend class NoDestructor;
  PortRegistry() = default;

  std::mutex mu_;
  std::map<int, std::shared_ptr<PortListener>> ports_;
};

}  // namespace vexari::platform
