/*
 * Runs an HttpServer by attaching it to a port listener from the process-wide PortRegistry, under
 * the declared limits and an answer time-out that can change at run time. start() reserves the
 * port, requires both loopback addresses, then attaches Private as the server's key with its
 * handler. stop() detaches it and drops the reservation.
 */
#include "platform/net/http_server.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/net/port_listener.h"

namespace vexari::platform {
namespace {

// Read at each acquire, so a new time-out goes into the limits of ports acquired afterwards.
std::atomic<long long> gAnswerTimeoutSeconds{HttpServer::kAnswerTimeout.count()};

std::shared_ptr<PortListener> acquire(int port) {
  return PortRegistry::instance().acquire(
      port,
      LoopbackServer::Limits{HttpServer::kMaxWorkers, HttpServer::kRequestHeaderTimeout,
                             HttpServer::kMaxRequestHeaderBytes, std::chrono::seconds(gAnswerTimeoutSeconds.load()),
                             HttpServer::kMaxIdleConnections},
      HttpServer::kAttachWait);
}

}  // namespace

void HttpServer::setAnswerTimeout(std::chrono::seconds timeout) {
  gAnswerTimeoutSeconds.store(timeout.count());
}

HttpServer::PortReservation::PortReservation(std::shared_ptr<PortListener> listener) : listener_(std::move(listener)) {}
HttpServer::PortReservation::~PortReservation() {
  PortRegistry::instance().release(listener_);
}
bool HttpServer::PortReservation::listening() const {
  return listener_->listening();
}
Status HttpServer::PortReservation::status() const {
  return listener_->status();
}

std::unique_ptr<HttpServer::PortReservation> HttpServer::reservePort(int port) {
  // Plain new, because the constructor is private to HttpServer.
  return std::unique_ptr<PortReservation>(new PortReservation(acquire(port)));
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

Status HttpServer::start(int port) {
  std::lock_guard lock(p_->mu);
  // When already running, OK is returned and the current port is kept, even if `port` differs.
  if (p_->hold) return Status();
  auto hold = reservePort(port);
  // Both loopback addresses or none: on the one not ours, another program would answer.
  if (const Status owned = hold->status(); !owned.ok()) return owned;
  // The handler is copied as a shared_ptr here, so setDefaultGetHandler after start() does not
  // change the running server; with no handler set, every GET gets 404.
  hold->listener_->attach(
      p_.get(),
      p_->handler ? p_->handler : std::make_shared<const Handler>([](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
      }));
  p_->hold = std::move(hold);
  return Status();
}

void HttpServer::stop() {
  std::unique_ptr<PortReservation> hold;
  {
    std::lock_guard lock(p_->mu);
    // Detach and release run after the mutex is let go, so other members are not held up by them.
    hold = std::move(p_->hold);
  }
  if (hold) hold->listener_->detach(p_.get());
  // `hold` goes here: the sockets close unless something else holds the port.
}

bool HttpServer::isRunning() const {
  std::lock_guard lock(p_->mu);
  // False once another server's start() has taken the port over, even though this reservation is
  // still held.
  return p_->hold && p_->hold->listener_->isAttached(p_.get());
}

int HttpServer::currentConnectionSocket() {
  const ConnectionStream* connection = LoopbackServer::currentConnection();
  return connection != nullptr ? static_cast<int>(connection->socket()) : -1;
}

void HttpServer::omitContentType(httplib::Response& res) {
  res.set_header(kOmitContentTypeMarker, "1");
}

}  // namespace vexari::platform
