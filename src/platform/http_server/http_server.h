// The embedded HTTP server: HTTP/1.1 on the loopback interface (127.0.0.1 and ::1), one
// default handler for GET that sees every request target, every connection held by one of the
// process's event loops (event_loop.h) instead of a thread, requests parsed and answers framed
// by Boost.Beast, TCP_NODELAY on every accepted connection.
//
// What a client gets:
// - HEAD is answered by the GET handler without the body; every other method gets 405, and a
//   GET or HEAD with a body 400, without reaching the handler. So does a request whose framing
//   two parsers could read differently: a header line not ending in CR LF, a repeated
//   Content-Length or Transfer-Encoding field (or both), a folded line, a blank before a
//   field's colon, and any request Beast cannot read. Every 400 closes the connection: the
//   bytes after a request that was not understood are never read as another one.
// - A request's header must arrive whole within kRequestHeaderTimeout of the wait for it
//   (from the accept, or from the end of the previous answer) and be at most
//   kMaxRequestHeaderBytes; otherwise 400 (when a request line had come) and the connection
//   closes. A connection that sends nothing for kKeepAliveTimeout (a new one, or one kept
//   alive after an answer) is closed.
// - An answer must be written whole within the answer time-out of its first byte
//   (kAnswerTimeout unless setAnswerTimeout says otherwise); a reader too slow for that is cut
//   off. A streamed answer's producer is held back while the client has not taken what it was
//   given (HttpExchange::writable).
// - Connections are never closed to make room below kMaxConnections; past it a new connection
//   is closed at once. The process's open-file limit is raised to its hard limit for them.
// - Every answer carries "X-Content-Type-Options: nosniff" and "Content-Security-Policy:
//   sandbox": nothing this server answers is meant to run as a page in a browser.
//
// Servers and ports. An HttpServer answers on a port while it runs; the listening sockets
// belong to the port, not to the server, and stay open while anything holds the port: a
// running server or a PortReservation. So:
// - start() on a port that another server of this process answers on takes the port over;
//   the other server stops taking requests and finishes those it is answering;
// - a request that arrives while the port is held but no server answers on it (a stop
//   followed by a start that has not run yet) waits for the next server, up to
//   kAttachWait, instead of being refused; without one it gets 503;
// - when the last holder lets go, the sockets close at once, and connections are refused
//   again; connections already open finish the request they are answering and close.
//
// Threads: HttpServer and PortReservation are safe from any thread and never wait for a
// request. Handlers run on the event loop of the request's connection, and an HttpExchange is
// used on that loop only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/status.h"
#include "platform/net/header_fields.h"

namespace vexari::platform {

class EventLoop;
class PortListener;
class HttpConnection;

struct HttpRequest {
  std::string method;  // "GET" or "HEAD"
  std::string target;  // as sent: "/http://cdn.example/a.ts", or an absolute form
  HeaderFields headers;
};

// One request and its answer. The handler answers once, with respond() or with begin() and
// then write()s and end() (or abort()); a handler that keeps the exchange may answer later,
// from the same loop.
class HttpExchange : public std::enable_shared_from_this<HttpExchange> {
 public:
  const HttpRequest& request() const { return request_; }
  // The loop the exchange must be used on.
  EventLoop& loop() const { return loop_; }

  // The whole answer at once. `headers` may hold Content-Type (none is added when absent).
  void respond(int status, HeaderFields headers, std::string_view body);
  // A streamed answer: its head now (with Content-Length when `length` is known, chunked
  // otherwise), its body through write() and end().
  void begin(int status, HeaderFields headers, std::optional<std::uint64_t> length);
  // Whether the client wants a body (false for HEAD): without one, end() may follow begin().
  bool wantsBody() const { return request_.method != "HEAD"; }
  // Queues body bytes. Returns whether more may be queued now; when not, `whenWritable` runs
  // once the client has taken most of what waits (never when the client has gone).
  bool write(std::string_view data);
  void whenWritable(std::function<void()> callback);
  // The body is complete.
  void end();
  // The answer ends uncleanly: the connection closes, and the client never sees a complete body.
  void abort();
  // Runs once if the client goes away (or is cut off) before the answer has ended.
  void whenGone(std::function<void()> callback);
  bool gone() const { return gone_; }

  HttpExchange(std::shared_ptr<HttpConnection> connection, EventLoop& loop, HttpRequest request);
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

 private:
  friend class HttpConnection;
  void lost();

  std::shared_ptr<HttpConnection> connection_;  // until the answer has ended
  EventLoop& loop_;
  const HttpRequest request_;
  bool begun_ = false;
  bool ended_ = false;
  bool gone_ = false;
  std::function<void()> whenWritable_;
  std::function<void()> whenGone_;
};

class HttpServer {
 public:
  using Handler = std::function<void(const std::shared_ptr<HttpExchange>& exchange)>;

  static constexpr std::chrono::seconds kAttachWait{10};
  static constexpr std::chrono::seconds kRequestHeaderTimeout{10};
  static constexpr std::size_t kMaxRequestHeaderBytes = 64 * 1024;
  static constexpr std::chrono::seconds kKeepAliveTimeout{3};
  static constexpr std::chrono::seconds kAnswerTimeout{300};
  static constexpr std::size_t kMaxConnections = 16384;

  // The answer time-out of connections accepted from now on. For tools and tests that must
  // see a slow reader cut off in seconds.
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

 private:
  struct Private;
  std::shared_ptr<Private> p_;
};

}  // namespace vexari::platform
