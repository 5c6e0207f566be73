// The embedded HTTP server: cpp-httplib on the loopback interface (127.0.0.1 and ::1), one
// default handler for GET that sees every request target, a worker pool per address that
// grows up to kMaxWorkers threads (a kept-alive connection holds its worker while it stays
// open, and players open several connections and keep them alive) and whose idle workers
// retire, TCP_NODELAY on every accepted connection. HEAD is answered by the GET handler
// without the body; every other method gets 405, and a GET or HEAD with a body 400 (and the
// connection closes), without reaching the handler. So does a request whose framing two
// parsers could read differently: a header line not ending in CR LF, a repeated
// Content-Length or Transfer-Encoding field (or both), a folded line, a blank before a
// field's colon. Every 400, the library's own for a request it cannot read included, closes
// the connection: the bytes after a request that was not understood are never read as another
// one. A slow or endless request header is cut off (kRequestHeaderTimeout from the
// accept or the previous answer, kMaxRequestHeaderBytes), an answer the client reads too
// slowly too (kAnswerTimeout), and idle kept-alive connections are few (kMaxIdleConnections,
// and the longest-idle one makes room when every worker is busy): a worker is never held for
// long by a client that does not ask or does not read. Every answer carries
// "X-Content-Type-Options: nosniff" and "Content-Security-Policy: sandbox": nothing this
// server answers is meant to run as a page in a browser.
//
// Servers and ports. An HttpServer answers on a port while it runs; the listening sockets
// belong to the port, not to the server, and stay open while anything holds the port: a
// running server or a PortReservation. So:
// - start() on a port that another server of this process answers on takes the port over;
//   the other server stops taking requests and finishes those it is answering;
// - a request that arrives while the port is held but no server answers on it (a stop
//   followed by a start that has not run yet) waits for the next server, up to
//   kAttachWait, instead of being refused; without one it gets 503;
// - when the last holder lets go, the sockets close, and connections are refused again.
//
// Threads: every member is safe from any thread. Handlers run on the worker threads.
//
// Inside: loopback_server.h (the library's server with the worker pool and the header
// bounds), connection_stream.h (a connection as the request parser reads it),
// port_listener.h (a port's sockets, and the registry of ports).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

#include "platform/base/status.h"

namespace vexari::platform {

class PortListener;

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  static constexpr std::size_t kMaxWorkers = 256;
  static constexpr std::chrono::seconds kAttachWait{10};
  // A request's header must arrive whole within this time of the server starting to wait
  // for it (after the connection opened or the previous answer ended), and be at most this
  // large; otherwise the connection is closed (after a 400 when the request line had
  // arrived). A connection that sends nothing is closed after the keep-alive time-out (5 s).
  static constexpr std::chrono::seconds kRequestHeaderTimeout{10};
  static constexpr std::size_t kMaxRequestHeaderBytes = 64 * 1024;
  // Connections of one address waiting, kept alive, for their next request (each holds a
  // worker); past this, a connection closes after its answer.
  static constexpr std::size_t kMaxIdleConnections = 64;
  // An answer must be written whole within this time of its first byte (unless
  // setAnswerTimeout says otherwise); a reader too slow for that is cut off.
  static constexpr std::chrono::seconds kAnswerTimeout{300};

  // The answer time-out of ports bound from now on. For tools and tests that must see a slow
  // reader cut off in seconds.
  static void setAnswerTimeout(std::chrono::seconds timeout);

  // Keeps the port's listening sockets open while it lives.
  class PortReservation {
   public:
    ~PortReservation();
    PortReservation(const PortReservation&) = delete;
    PortReservation& operator=(const PortReservation&) = delete;
    // False when neither loopback address could be bound (the reason went to the log).
    bool listening() const;
    // OK when this process listens on 127.0.0.1 and on ::1 (unless the system has no IPv6
    // loopback); otherwise why not, naming the address ("cannot listen on 127.0.0.1 port
    // 8998: Address already in use; is another program using that port?"). For programs
    // that must not go on while another program answers on their port.
    Status status() const;

   private:
    friend class HttpServer;
    explicit PortReservation(std::shared_ptr<PortListener> listener);
    std::shared_ptr<PortListener> listener_;
  };

  // Binds the port's loopback sockets now, unless something in this process holds them.
  static std::unique_ptr<PortReservation> reservePort(int port);

  HttpServer();
  ~HttpServer();  // stops the server
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The handler for GET (and HEAD) requests to any target. Set it before start().
  void setDefaultGetHandler(Handler handler);

  // Starts answering on `port` (see above). Fails unless this process listens on both
  // loopback addresses of the port (status() of its reservation), with the reason (which also
  // went to the log).
  Status start(int port);
  // Stops answering; requests already being answered run to their end. Nothing happens when
  // the server does not run.
  void stop();
  bool isRunning() const;

  // The socket of the connection the calling handler is answering, or -1 off a handler: for
  // work that must end when the client goes away.
  static int currentConnectionSocket();

  // Marks `res` to be sent without a Content-Type field (the library would add one).
  static void omitContentType(httplib::Response& res);

 private:
  struct Private;
  std::shared_ptr<Private> p_;
};

}  // namespace vexari::platform
