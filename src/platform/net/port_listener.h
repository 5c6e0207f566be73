// PortListener: the listening sockets of one port of the embedded HTTP server, one
// LoopbackServer per loopback address (127.0.0.1 and ::1), and the handler of the server that
// answers on the port now. PortRegistry: the listeners of this process by port, so that a
// port is bound once however many hold it. Internal to platform/net; see http_server.h for
// the rules they keep.
//
// Threads: every member is safe from any thread; handlers run on the servers' workers.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/base/no_destructor.h"
#include "platform/base/status.h"
#include "platform/net/loopback_server.h"

namespace vexari::platform {

// The header field by which HttpServer::omitContentType marks an answer; the listener removes
// it, and the Content-Type field with it, before the answer is sent.
inline constexpr const char* kOmitContentTypeMarker = "X-Vexari-Omit-Content-Type";

class PortListener : public std::enable_shared_from_this<PortListener> {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  PortListener(int port, LoopbackServer::Limits limits, std::chrono::seconds attachWait);

  int port() const { return port_; }

  // Binds and listens on every loopback address it can, logging each it cannot.
  void bind();
  // Some address is listening.
  bool listening() const { return !servers_.empty(); }
  // OK when 127.0.0.1 is listening and ::1 is too, unless this system has no IPv6 loopback;
  // otherwise the failure of the address that is not ("cannot listen on 127.0.0.1 port 8998:
  // Address already in use; is another program using that port?").
  Status status() const;

  // The handler of `server` answers from now on; the one attached before stops answering.
  void attach(const void* server, std::shared_ptr<const Handler> handler);
  // `server` stops answering, when it is the one attached.
  void detach(const void* server);
  bool isAttached(const void* server);

  // Closes the sockets at once; the threads end (after their requests) in the background.
  void close();

 private:
  void configure(httplib::Server& server);
  // The attached handler, waiting up to the attach wait for one; nothing when none came.
  std::shared_ptr<const Handler> awaitHandler();

  const int port_;
  const LoopbackServer::Limits limits_;
  const std::chrono::seconds attachWait_;
  std::vector<std::unique_ptr<LoopbackServer>> servers_;
  std::vector<std::thread> threads_;
  Status ipv4_;               // binding 127.0.0.1
  Status ipv6_;               // binding ::1
  bool ipv6Missing_ = false;  // ::1 failed because the system has no IPv6 loopback

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const Handler> handler_;  // of the attached server, or none
  const void* owner_ = nullptr;             // the attached server
  bool closing_ = false;

  friend class PortRegistry;
  int holders_ = 0;  // guarded by the registry's mutex
};

class PortRegistry {
 public:
  // Never destroyed: listeners may close during exit.
  static PortRegistry& instance();

  // The port's listener, bound now unless something in this process holds it already.
  std::shared_ptr<PortListener> acquire(int port, LoopbackServer::Limits limits, std::chrono::seconds attachWait);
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
