/*
 * Implements the public side of the embedded server. HttpExchange passes each answer call on to
 * its HttpConnection, and the begun_, ended_ and gone_ flags decide which calls still get through.
 * HttpServer attaches its handler to a PortListener that it obtains from PortRegistry. A server's
 * Private block holds its state under a mutex. Its address is also the owner identity that the
 * listener compares in attach, detach and isAttached, so a server that has lost its port to
 * another server cannot detach the newcomer. A running server keeps a PortReservation, and
 * dropping it releases the port through the registry.
 */
#include "platform/http_server/http_server.h"

#include <mutex>

#include <boost/asio/post.hpp>
#include <utility>

#include "platform/http_server/event_loop.h"
#include "platform/http_server/http_connection.h"
#include "platform/http_server/port_listener.h"

namespace vexari::platform {
namespace {

std::shared_ptr<PortListener> acquire(int port) {
  // Every holder of a port shares the attach wait that was given when the registry created the
  // port's listener.
  return PortRegistry::instance().acquire(port, HttpServer::kAttachWait);
}

}  // namespace

// ---------------------------------------------------------------- one exchange

HttpExchange::HttpExchange(std::shared_ptr<HttpConnection> connection, EventLoop& loop, HttpRequest request)
    : connection_(std::move(connection)), loop_(loop), request_(std::move(request)) {}

void HttpExchange::respond(int status, HeaderFields headers, std::string_view body) {
  if (begun_ || !connection_) return;
  begun_ = true;
  // The local copy keeps the connection alive through the call even if the call reaches lost(),
  // which resets connection_.
  auto connection = connection_;
  // The last argument is true for HEAD, so the connection sends the head without the body.
  connection->answer(status, headers, body, !wantsBody());
}

void HttpExchange::begin(int status, HeaderFields headers, std::optional<std::uint64_t> length) {
  if (begun_ || !connection_) return;
  begun_ = true;
  auto connection = connection_;
  connection->beginAnswer(status, headers, length, !wantsBody());
}

bool HttpExchange::write(std::string_view data) {
  // Returns false before begin(), after the end, and once the exchange has lost its connection.
  if (!begun_ || ended_ || !connection_) return false;
  auto connection = connection_;
  return connection->writeBody(data);
}

void HttpExchange::whenWritable(std::function<void()> callback) {
  if (ended_ || gone_ || !connection_) return;
  if (connection_->drained()) {
    // Taken already (the write finished before the producer asked): it may go on now.
    boost::asio::post(loop_.context(), std::move(callback));
    return;
  }
  // There is a single slot: a later call replaces a callback that has not run yet.
  whenWritable_ = std::move(callback);
}

void HttpExchange::end() {
  if (!begun_ || !connection_) return;
  auto connection = connection_;
  connection->endAnswer();
}

void HttpExchange::abort() {
  if (!connection_) return;
  // Moving the connection out makes every later call on this exchange return at once.
  auto connection = std::move(connection_);
  connection->abortAnswer();
}

void HttpExchange::whenGone(std::function<void()> callback) {
  if (gone_) {
    // The client is already gone, so the callback runs now, synchronously, instead of being
    // stored.
    if (callback) callback();
    return;
  }
  // After the answer has ended, the callback is dropped because it could never run; otherwise it
  // replaces an earlier one.
  if (!ended_) whenGone_ = std::move(callback);
}

void HttpExchange::lost() {
  // An exchange whose answer has ended is never reported as gone.
  if (ended_) return;
  gone_ = true;
  whenWritable_ = nullptr;
  connection_.reset();
  // The callback is moved out first, so it runs at most once even if it calls back into this
  // exchange.
  if (auto callback = std::move(whenGone_)) callback();
}

// ---------------------------------------------------------------- ports and servers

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
  // This uses new because the PortReservation constructor is private to HttpServer.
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
  // A server that is already running returns OK without looking at `port`, so a start on another
  // port keeps the current one.
  if (p_->hold) return Status();
  auto hold = reservePort(port);
  // Both loopback addresses or none: on the one not ours, another program would answer.
  if (const Status owned = hold->status(); !owned.ok()) return owned;
  // The handler is captured now, so a setDefaultGetHandler after start does not reach the port.
  // Without a handler, every request gets an empty 404. If the status check above fails, `hold` is
  // destroyed on return and releases the port.
  hold->listener_->attach(p_.get(),
                          p_->handler ? p_->handler : std::make_shared<const Handler>([](const auto& exchange) {
                            exchange->respond(404, HeaderFields(), "");
                          }));
  p_->hold = std::move(hold);
  return Status();
}

void HttpServer::stop() {
  std::unique_ptr<PortReservation> hold;
  {
    std::lock_guard lock(p_->mu);
    hold = std::move(p_->hold);
  }
  // Detaching happens outside the lock, and does nothing if another server has taken the port over
  // since.
  if (hold) hold->listener_->detach(p_.get());
  // `hold` goes here: the sockets close unless something else holds the port.
}

bool HttpServer::isRunning() const {
  std::lock_guard lock(p_->mu);
  // Returns false once another server's start has taken the port over, even while this server
  // still holds its reservation.
  return p_->hold && p_->hold->listener_->isAttached(p_.get());
}

}  // namespace vexari::platform
