#include "platform/net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/system_log.h"

namespace vexari::platform {
namespace {

constexpr const char* kOmitContentTypeMarker = "X-Vexari-Omit-Content-Type";
constexpr const char* kLoopbackHosts[] = {"127.0.0.1", "::1"};

// A worker pool that adds a thread whenever a connection arrives and no worker is free, up
// to `max`, and keeps its threads until shutdown. Every kept-alive connection holds a worker
// for as long as it stays open, so with a fixed pool smaller than the number of players'
// connections the others would wait their turn until they time out.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(std::size_t max) : max_(max) {}
  ~GrowingPool() override = default;

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      if (!shutdown_ && idle_ < jobs_.size() && threads_.size() < max_) {
        threads_.emplace_back([this] { work(); });
      }
    }
    cv_.notify_one();
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
        --idle_;
        if (jobs_.empty()) return;  // shut down, nothing left to run
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or `timeout` passes.
bool waitFor(int fd, short events, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// An accepted connection as the library's request parser reads it. Besides the library's
// time-out for each read, a request's header has a deadline and a size limit: the library
// alone would let a client that sends one byte every few seconds hold a worker for ever, and
// keep every header field of a header that never ends in memory.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, Clock::duration readTimeout, Clock::duration writeTimeout)
      : sock_(sock), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  // The next request's header must be complete by `deadline`.
  void expectHeader(Clock::time_point deadline) {
    headerDeadline_ = deadline;
    headerBytes_ = 0;
    readingHeader_ = true;
  }
  void headerComplete() { readingHeader_ = false; }
  // The connection ends after the answer being made now (the library's own keep-alive
  // handling ignores a "Connection: close" set by a handler).
  void closeAfterAnswer() { closeAfterAnswer_ = true; }
  bool closing() const { return closeAfterAnswer_; }

  // Bytes of a request are buffered or arrive within `timeout`.
  bool awaitRequest(Clock::duration timeout) const { return begin_ < end_ || waitFor(sock_, POLLIN, timeout); }

  bool is_readable() const override { return begin_ < end_ || waitFor(sock_, POLLIN, readTimeout()); }
  bool is_writable() const override {
    if (!waitFor(sock_, POLLOUT, writeTimeout_)) return false;
    // As the library checks: a peer that has closed is not worth writing to.
    pollfd p{sock_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char byte;
    return ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (readingHeader_ &&
        (headerBytes_ >= HttpServer::kMaxRequestHeaderBytes || Clock::now() >= headerDeadline_)) {
      return -1;
    }
    if (begin_ == end_) {
      if (!is_readable()) return -1;
      const ssize_t n = ::recv(sock_, buffer_, sizeof buffer_, 0);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t count = std::min(size, end_ - begin_);
    if (readingHeader_) count = std::min(count, HttpServer::kMaxRequestHeaderBytes - headerBytes_);
    std::memcpy(ptr, buffer_ + begin_, count);
    begin_ += count;
    if (readingHeader_) headerBytes_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return ::send(sock_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  Clock::duration readTimeout() const {
    if (!readingHeader_) return readTimeout_;
    return std::max(Clock::duration::zero(), std::min(readTimeout_, headerDeadline_ - Clock::now()));
  }

  template <typename Get>
  void address(Get get, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  const socket_t sock_;
  const Clock::duration readTimeout_;
  const Clock::duration writeTimeout_;
  char buffer_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool readingHeader_ = false;
  Clock::time_point headerDeadline_;
  std::size_t headerBytes_ = 0;
  bool closeAfterAnswer_ = false;
};

// The connection the calling worker is answering, for the handlers.
thread_local ConnectionStream* tConnection = nullptr;

// The library's server with a deeper accept queue (it listens with a backlog of 5, and
// players that open several connections at once would see some of them retried or dropped),
// whose connections are read through ConnectionStream.
class LoopbackServer : public httplib::Server {
 public:
  void deepenBacklog() {
    const socket_t fd = svr_sock_;
    if (fd != INVALID_SOCKET) ::listen(fd, SOMAXCONN);  // listen() again only changes the backlog
  }

 private:
  // The library's own loop over a connection's requests, with the header bounds added.
  bool process_and_close_socket(socket_t sock) override {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    ConnectionStream stream(sock, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                            seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
    ConnectionStream* const outer = std::exchange(tConnection, &stream);
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; svr_sock_ != INVALID_SOCKET && left > 0; --left) {
      // Silence before a request's first byte ends the connection after the keep-alive
      // time-out; the whole header is due within kRequestHeaderTimeout of the wait's start.
      const auto start = Clock::now();
      if (!stream.awaitRequest(seconds(keep_alive_timeout_sec_))) break;
      stream.expectHeader(start + HttpServer::kRequestHeaderTimeout);
      bool closed = false;
      ok = process_request(stream, left == 1, closed, nullptr);
      if (!ok || closed || stream.closing()) break;
    }
    tConnection = outer;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }
};

}  // namespace

// The listening sockets of one port, one cpp-httplib server per loopback address, and the
// handler of the server that answers on the port now. Holders are counted under the
// registry's mutex, so that a port is never being closed and bound again at the same time.
struct HttpServer::PortReservation::Listener : std::enable_shared_from_this<Listener> {
  explicit Listener(int p) : port(p) {}

  const int port;
  std::vector<std::unique_ptr<httplib::Server>> servers;
  std::vector<std::thread> threads;
  int holders = 0;  // guarded by the registry mutex

  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<const Handler> handler;  // of the attached server, or none
  const void* owner = nullptr;             // the attached server
  bool closing = false;

  bool listening() const { return !servers.empty(); }

  void bind() {
    for (const char* host : kLoopbackHosts) {
      auto server = std::make_unique<LoopbackServer>();
      configure(*server);
      if (!server->bind_to_port(host, port)) {
        const int err = errno;
        SystemLog::write(std::string("HTTP server: cannot listen on ") + host + " port " + std::to_string(port) + ": " +
                         (err ? std::strerror(err) : "bind failed") + "; is another program using that port?");
        continue;
      }
      server->deepenBacklog();
      httplib::Server* raw = server.get();
      threads.emplace_back([raw] { raw->listen_after_bind(); });
      // stop() does nothing until the accept loop runs, so wait for it (microseconds).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!raw->is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      servers.push_back(std::move(server));
    }
  }

  void configure(httplib::Server& server) {
    server.new_task_queue = [] { return new GrowingPool(kMaxWorkers); };
    // Accepted sockets inherit TCP_NODELAY from the listening socket. SO_REUSEADDR only:
    // the library's default also sets SO_REUSEPORT, which would let a second process share
    // the port unnoticed.
    server.set_tcp_nodelay(true);
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_keep_alive_max_count(1000);
    server.set_write_timeout(std::chrono::seconds(30));
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method != "GET" && req.method != "HEAD") {
        if (tConnection) tConnection->closeAfterAnswer();
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_header("Connection", "close");  // an unread request body must not be parsed as a request
        return httplib::Server::HandlerResponse::Handled;
      }
      if (tConnection) tConnection->headerComplete();
      // A body on GET or HEAD is never read: the connection closes after the answer, so
      // that the body's bytes are not taken for the next request.
      if (req.has_header("Transfer-Encoding") ||
          (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
        if (tConnection) tConnection->closeAfterAnswer();
        res.status = 400;
        res.set_header("Connection", "close");
        res.set_content("GET and HEAD requests take no body\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      std::shared_ptr<const Handler> current = awaitHandler();
      if (!current) {
        res.status = 503;
        res.set_content("no server is answering on this port\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      // The handler answers with the whole resource. A Range field would make the library
      // cut the answer (and call a streaming body out of order); the Request object is the
      // library's own non-const one, handed here as const.
      const_cast<httplib::Request&>(req).ranges.clear();
      (*current)(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.has_header(kOmitContentTypeMarker)) {
        res.headers.erase(kOmitContentTypeMarker);
        res.headers.erase("Content-Type");
      }
    });
  }

  std::shared_ptr<const Handler> awaitHandler() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kAttachWait, [&] { return handler != nullptr || closing; });
    return handler;
  }

  void attach(const void* server, std::shared_ptr<const Handler> h) {
    std::lock_guard lock(mu);
    owner = server;
    handler = std::move(h);
    cv.notify_all();
  }

  void detach(const void* server) {
    std::lock_guard lock(mu);
    if (owner != server) return;
    owner = nullptr;
    handler.reset();
  }

  bool isAttached(const void* server) {
    std::lock_guard lock(mu);
    return owner == server && handler != nullptr;
  }

  // Closes the sockets at once; the threads end (after their requests) in the background.
  void close() {
    {
      std::lock_guard lock(mu);
      closing = true;
      handler.reset();
      owner = nullptr;
    }
    cv.notify_all();
    for (auto& server : servers) server->stop();
    // A listener's threads return only when every request they were answering has ended,
    // and the caller (often the main thread) must not wait for a long download: they are
    // joined on a detached thread, which may still be waiting during exit.
    std::thread([self = shared_from_this()] {
      for (auto& t : self->threads) t.join();
    }).detach();
  }
};

namespace {

using Listener = HttpServer::PortReservation::Listener;

class Registry {
 public:
  static Registry& instance() {
    static auto* registry = new Registry;  // never destroyed: listeners may close during exit
    return *registry;
  }

  std::shared_ptr<Listener> acquire(int port) {
    std::lock_guard lock(mu_);
    auto& slot = ports_[port];
    if (!slot || !slot->listening()) {
      slot = std::make_shared<Listener>(port);
      slot->bind();
      slot->holders = 0;
    }
    ++slot->holders;
    return slot;
  }

  void release(const std::shared_ptr<Listener>& listener) {
    std::lock_guard lock(mu_);
    if (--listener->holders > 0) return;
    auto it = ports_.find(listener->port);
    if (it != ports_.end() && it->second == listener) ports_.erase(it);
    if (listener->listening()) listener->close();
  }

 private:
  std::mutex mu_;
  std::map<int, std::shared_ptr<Listener>> ports_;
};

}  // namespace

HttpServer::PortReservation::PortReservation(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}
HttpServer::PortReservation::~PortReservation() {
  Registry::instance().release(listener_);
}
bool HttpServer::PortReservation::listening() const {
  return listener_->listening();
}

std::unique_ptr<HttpServer::PortReservation> HttpServer::reservePort(int port) {
  return std::unique_ptr<PortReservation>(new PortReservation(Registry::instance().acquire(port)));
}

struct HttpServer::Private {
  std::mutex mu;
  std::shared_ptr<const Handler> handler;
  std::unique_ptr<PortReservation> hold;  // while running
};

HttpServer::HttpServer() : p_(std::make_shared<Private>()) {}
HttpServer::~HttpServer() {
  stop();
}

void HttpServer::setDefaultGetHandler(Handler handler) {
  std::lock_guard lock(p_->mu);
  p_->handler = std::make_shared<const Handler>(std::move(handler));
}

bool HttpServer::start(int port) {
  std::lock_guard lock(p_->mu);
  if (p_->hold) return true;
  auto hold = reservePort(port);
  if (!hold->listening()) return false;
  hold->listener_->attach(
      p_.get(),
      p_->handler ? p_->handler : std::make_shared<const Handler>([](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
      }));
  p_->hold = std::move(hold);
  return true;
}

void HttpServer::stop() {
  std::unique_ptr<PortReservation> hold;
  {
    std::lock_guard lock(p_->mu);
    hold = std::move(p_->hold);
  }
  if (hold) hold->listener_->detach(p_.get());
  // `hold` goes here: the sockets close unless something else holds the port.
}

bool HttpServer::isRunning() const {
  std::lock_guard lock(p_->mu);
  return p_->hold && p_->hold->listener_->isAttached(p_.get());
}

void HttpServer::omitContentType(httplib::Response& res) {
  res.set_header(kOmitContentTypeMarker, "1");
}

}  // namespace vexari::platform
