#include "platform/net/port_listener.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/system_log.h"
#include "platform/net/header_fields.h"

namespace vexari::platform {
namespace {

// Whether a failure to bind ::1 says that this system has no IPv6 loopback, rather than that
// something else holds the port.
bool noSuchAddress(int error) {
  return error != EADDRINUSE && error != EACCES && error != EPERM;
}

// Why the request header `text` (request line, fields, empty line) could be framed
// differently by another parser, or nothing. The library skips a line that ends in a bare LF
// and keeps the last of repeated fields, so a proxy or origin beside it could see a body (and
// a second request inside it) where it saw none.
const char* framingProblem(std::string_view text) {
  int lengths = 0;
  int codings = 0;
  std::size_t from = 0;
  for (std::size_t lf; (lf = text.find('\n', from)) != std::string_view::npos; from = lf + 1) {
    if (lf == 0 || text[lf - 1] != '\r') return "a header line does not end in CR LF";
    const std::string_view line = text.substr(from, lf - 1 - from);
    if (from == 0 || line.empty()) continue;  // the request line, the end of the header
    if (line.front() == ' ' || line.front() == '\t') return "a folded header line";
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "a header line without a colon";
    const std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return "a blank in a header field name";
    lengths += equalsIgnoringCase(name, "Content-Length");
    codings += equalsIgnoringCase(name, "Transfer-Encoding");
  }
  if (lengths > 1 || codings > 1) return "a repeated Content-Length or Transfer-Encoding field";
  if (lengths > 0 && codings > 0) return "both Content-Length and Transfer-Encoding";
  return nullptr;
}

}  // namespace

PortListener::PortListener(int port, LoopbackServer::Limits limits, std::chrono::seconds attachWait)
    : port_(port), limits_(limits), attachWait_(attachWait) {}

void PortListener::bind() {
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto server = std::make_unique<LoopbackServer>(limits_);
    configure(*server);
    errno = 0;
    if (!server->bind_to_port(host, port_)) {
      const int error = errno;
      Status failed =
          Status::unavailable(std::string("cannot listen on ") + host + " port " + std::to_string(port_) + ": " +
                              (error ? std::strerror(error) : "bind failed") + "; is another program using that port?");
      SystemLog::write("HTTP server: " + failed.message());
      (host[0] == ':' ? ipv6_ : ipv4_) = std::move(failed);
      if (host[0] == ':') ipv6Missing_ = noSuchAddress(error);
      continue;
    }
    server->deepenBacklog();
    LoopbackServer* raw = server.get();
    try {
      threads_.emplace_back([raw] { raw->listen_after_bind(); });
    } catch (const std::system_error& e) {
      Status failed = Status::unavailable(std::string("cannot listen on ") + host + " port " + std::to_string(port_) +
                                          ": cannot start a thread: " + e.what());
      SystemLog::write("HTTP server: " + failed.message());
      (host[0] == ':' ? ipv6_ : ipv4_) = std::move(failed);
      continue;
    }
    // stop() does nothing until the accept loop runs, so wait for it (microseconds).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!raw->is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    servers_.push_back(std::move(server));
  }
}

Status PortListener::status() const {
  if (!ipv4_.ok()) return ipv4_;
  if (!ipv6_.ok() && !ipv6Missing_) return ipv6_;
  return Status();
}

void PortListener::configure(httplib::Server& server) {
  // Accepted sockets inherit TCP_NODELAY from the listening socket. SO_REUSEADDR only: the
  // library's default also sets SO_REUSEPORT, which would let a second process share the
  // port unnoticed.
  server.set_tcp_nodelay(true);
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_keep_alive_max_count(1000);
  server.set_write_timeout(std::chrono::seconds(30));
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    ConnectionStream* connection = LoopbackServer::currentConnection();
    if (const char* problem = connection ? framingProblem(connection->headerText()) : nullptr) {
      connection->closeAfterAnswer();
      res.status = 400;
      res.set_header("Connection", "close");
      res.set_content(std::string("malformed request: ") + problem + "\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      if (connection) connection->closeAfterAnswer();
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      res.set_header("Connection", "close");  // an unread request body must not be parsed as a request
      return httplib::Server::HandlerResponse::Handled;
    }
    if (connection) connection->headerComplete();
    // A body on GET or HEAD is never read: the connection closes after the answer, so that
    // the body's bytes are not taken for the next request.
    if (req.has_header("Transfer-Encoding") ||
        (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
      if (connection) connection->closeAfterAnswer();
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
    // The handler answers with the whole resource. A Range field would make the library cut
    // the answer (and call a streaming body out of order); the Request object is the
    // library's own non-const one, handed here as const.
    const_cast<httplib::Request&>(req).ranges.clear();
    (*current)(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", "sandbox");
    if (res.has_header(kOmitContentTypeMarker)) {
      res.headers.erase(kOmitContentTypeMarker);
      res.headers.erase("Content-Type");
    }
  });
}

std::shared_ptr<const PortListener::Handler> PortListener::awaitHandler() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, attachWait_, [&] { return handler_ != nullptr || closing_; });
  return handler_;
}

void PortListener::attach(const void* server, std::shared_ptr<const Handler> handler) {
  std::lock_guard lock(mu_);
  owner_ = server;
  handler_ = std::move(handler);
  cv_.notify_all();
}

void PortListener::detach(const void* server) {
  std::lock_guard lock(mu_);
  if (owner_ != server) return;
  owner_ = nullptr;
  handler_.reset();
}

bool PortListener::isAttached(const void* server) {
  std::lock_guard lock(mu_);
  return owner_ == server && handler_ != nullptr;
}

void PortListener::close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    handler_.reset();
    owner_ = nullptr;
  }
  cv_.notify_all();
  for (auto& server : servers_) server->stop();
  // A listener's threads return only when every request they were answering has ended, and
  // the caller (often the main thread) must not wait for a long download: they are joined on
  // a detached thread, which may still be waiting during exit.
  try {
    std::thread([self = shared_from_this()] {
      for (auto& t : self->threads_) t.join();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to join them on: they end on their own, and the listener they use is kept
    // for as long as the process runs.
    for (auto& t : threads_) t.detach();
    static NoDestructor<std::mutex> keptMu;
    static NoDestructor<std::vector<std::shared_ptr<PortListener>>> kept;
    std::lock_guard lock(*keptMu);
    kept->push_back(shared_from_this());
  }
}

PortRegistry& PortRegistry::instance() {
  static NoDestructor<PortRegistry> registry;
  return *registry;
}

std::shared_ptr<PortListener> PortRegistry::acquire(int port, LoopbackServer::Limits limits,
                                                    std::chrono::seconds attachWait) {
  std::lock_guard lock(mu_);
  auto& slot = ports_[port];
  if (!slot || !slot->listening()) {
    slot = std::make_shared<PortListener>(port, limits, attachWait);
    slot->bind();
  }
  ++slot->holders_;
  return slot;
}

void PortRegistry::release(const std::shared_ptr<PortListener>& listener) {
  std::lock_guard lock(mu_);
  if (--listener->holders_ > 0) return;
  auto it = ports_.find(listener->port());
  if (it != ports_.end() && it->second == listener) ports_.erase(it);
  if (listener->listening()) listener->close();
}

}  // namespace vexari::platform
