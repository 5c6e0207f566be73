// HttpConnection: one accepted connection of the embedded HTTP server on its event loop: it
// waits for a request under the keep-alive and header deadlines, checks the header's framing
// on its bytes as they came, has Beast parse it, hands it to the port's handler as an
// HttpExchange, writes the answer the exchange makes (Beast frames it), and waits for the
// next request or closes. Internal to platform/net; http_server.h has the rules.
//
// Threads: its loop's only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http_server/http_server.h"

namespace vexari::platform {

class EventLoop;
class PortListener;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes `fd` (an accepted socket) and serves it on `loop`.
  static void start(EventLoop& loop, int fd, std::shared_ptr<PortListener> listener, Clock::time_point acceptedAt);

  HttpConnection(EventLoop& loop, int fd, std::shared_ptr<PortListener> listener);
  ~HttpConnection();

  // What an HttpExchange of this connection asks for.
  void answer(int status, const HeaderFields& headers, std::string_view body, bool head);
  void beginAnswer(int status, const HeaderFields& headers, std::optional<std::uint64_t> length, bool head);
  bool writeBody(std::string_view data);
  void endAnswer();
  void abortAnswer();
  // The client has taken all but a little of the answer's bytes queued so far.
  bool drained() const;

 private:
  enum class State { kWaiting, kHandling, kClosed };

  void waitForRequest(Clock::time_point from);
  void readMore();
  // Appends what the socket holds now to in_ (stopping past a header's worth); how much came.
  std::size_t readAvailable(boost::system::error_code& ec);
  void armTimer(Clock::time_point due);
  bool examine();
  void refuse(int status, const std::string& text, const char* allow = nullptr);
  void dispatch(HttpRequest request, bool keepAlive);
  void appendHead(int status, const HeaderFields& headers, std::optional<std::uint64_t> length, bool chunked);
  void flush();
  void finishAnswer();
  void watchGone();
  // Ends the connection; with `linger`, after the answer was sent whole: the sending side is
  // shut, and what the client still sends is read and dropped for a moment before the close.
  void close(bool linger = false);
  void discard();

  EventLoop& loop_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<PortListener> listener_;
  State state_ = State::kWaiting;
  std::string in_;  // bytes received and not yet taken by a request
  bool reading_ = false;
  bool watching_ = false;
  Clock::time_point idleDue_;
  Clock::time_point headerDue_;
  bool requestLineChecked_ = false;
  std::size_t discarded_ = 0;     // bytes dropped while lingering
  std::uint64_t timerArmed_ = 0;  // counts the timer's armings

  std::shared_ptr<HttpExchange> exchange_;
  bool keepAlive_ = true;
  bool chunked_ = false;
  bool headOnly_ = false;
  bool endQueued_ = false;
  std::string out_;      // answer bytes queued
  std::string sending_;  // answer bytes being written
  bool writing_ = false;
  std::optional<Clock::time_point> answerDue_;
};

}  // namespace vexari::platform
