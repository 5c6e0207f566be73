#include "platform/http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system_log.h"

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

// The library's server with a deeper accept queue: it listens with a backlog of 5, and
// players that open several connections at once would see some of them retried or dropped.
class LoopbackServer : public httplib::Server {
 public:
  void deepenBacklog() {
    const socket_t fd = svr_sock_;
    if (fd != INVALID_SOCKET) ::listen(fd, SOMAXCONN);  // listen() again only changes the backlog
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
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_header("Connection", "close");  // an unread request body must not be parsed as a request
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
