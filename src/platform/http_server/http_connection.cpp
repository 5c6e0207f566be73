#include "platform/http_server/http_connection.h"

#include <malloc.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include "platform/http_server/event_loop.h"
#include "platform/http_server/port_listener.h"

namespace vexari::platform {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Answer bytes queued past which a producer is held back, and down to which it is let go on.
constexpr std::size_t kHighWater = 64 * 1024;
constexpr std::size_t kLowWater = 16 * 1024;

std::atomic<long long> gAnswerTimeoutSeconds{HttpServer::kAnswerTimeout.count()};

// Why the request header `text` (request line, fields, empty line) could be framed
// differently by another parser, or nothing: a proxy or origin beside this server could see a
// body (and a second request inside it) where it saw none.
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
    if (line.find('\r') != std::string_view::npos) return "a CR inside a header line";
    lengths += equalsIgnoringCase(name, "Content-Length");
    codings += equalsIgnoringCase(name, "Transfer-Encoding");
  }
  if (lengths > 1 || codings > 1) return "a repeated Content-Length or Transfer-Encoding field";
  if (lengths > 0 && codings > 0) return "both Content-Length and Transfer-Encoding";
  return nullptr;
}

// A LF that no CR comes before, in the first `size` bytes of `text`.
bool hasBareLineFeed(std::string_view text) {
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return true;
  }
  return false;
}

// Appends Beast's serialisation of `buffers` to `out`.
template <typename Buffers>
void appendBuffers(std::string& out, const Buffers& buffers) {
  for (const auto b : boost::beast::buffers_range_ref(buffers))
    out.append(static_cast<const char*>(b.data()), b.size());
}

std::chrono::seconds answerTimeoutNow() {
  return std::chrono::seconds(gAnswerTimeoutSeconds.load());
}

// How long a connection that ends after its answer goes on taking what the client still
// sends, so that closing with unread bytes (which resets the connection) does not make the
// client lose the answer.
constexpr std::chrono::seconds kLinger{2};

}  // namespace

void HttpServer::setAnswerTimeout(std::chrono::seconds timeout) {
  gAnswerTimeoutSeconds.store(timeout.count());
}

HttpConnection::HttpConnection(EventLoop& loop, int fd, std::shared_ptr<PortListener> listener)
    : loop_(loop), socket_(loop.context()), timer_(loop.context()), listener_(std::move(listener)) {
  boost::system::error_code ec;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  socket_.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::start(EventLoop& loop, int fd, std::shared_ptr<PortListener> listener,
                           Clock::time_point acceptedAt) {
  auto connection = std::make_shared<HttpConnection>(loop, fd, std::move(listener));
  if (connection->listener_->closed()) {
    connection->close();
    return;
  }
  connection->waitForRequest(acceptedAt);
}

void HttpConnection::waitForRequest(Clock::time_point from) {
  state_ = State::kWaiting;
  requestLineChecked_ = false;
  idleDue_ = from + HttpServer::kKeepAliveTimeout;
  headerDue_ = from + HttpServer::kRequestHeaderTimeout;
  if (!in_.empty() && examine()) return;
  armTimer(in_.empty() ? std::min(idleDue_, headerDue_) : headerDue_);
  readMore();
}

void HttpConnection::armTimer(Clock::time_point due) {
  timer_.expires_at(due);
  // A wait that had expired before it was cancelled or re-armed still comes, with success:
  // only the latest arming counts.
  timer_.async_wait([self = shared_from_this(), armed = ++timerArmed_](const boost::system::error_code& ec) {
    if (ec || self->state_ == State::kClosed || armed != self->timerArmed_) return;
    // A request that did not come, or came too slowly, or an answer the client reads too
    // slowly: the connection ends.
    self->close();
  });
}

// Reads are made once the socket has bytes, into the loop's one buffer, so that a connection
// waiting for its next request holds no buffer of its own.
std::size_t HttpConnection::readAvailable(boost::system::error_code& ec) {
  thread_local std::array<char, 65536> scratch;
  std::size_t total = 0;
  for (;;) {
    const std::size_t n = socket_.read_some(boost::asio::buffer(scratch), ec);
    if (ec) {
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
      return total;
    }
    in_.append(scratch.data(), n);
    total += n;
    if (n < scratch.size() || in_.size() > HttpServer::kMaxRequestHeaderBytes) return total;
  }
}

void HttpConnection::readMore() {
  if (reading_ || state_ != State::kWaiting) return;
  reading_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& waited) {
    self->reading_ = false;
    if (self->state_ != State::kWaiting) return;
    const bool first = self->in_.empty();
    boost::system::error_code ec = waited;
    const std::size_t n = ec ? 0 : self->readAvailable(ec);
    if (ec || n == 0) {  // an error, or the end of the stream
      self->close();
      return;
    }
    if (first) self->armTimer(self->headerDue_);  // the request has begun: its header is due
    if (!self->examine()) self->readMore();
  });
}

// Looks at what has arrived of a request: true when it was taken (handed on, or refused).
bool HttpConnection::examine() {
  const std::size_t end = in_.find("\r\n\r\n");
  const std::string_view seen = std::string_view(in_).substr(0, end == std::string::npos ? in_.size() : end + 4);
  if (hasBareLineFeed(seen)) {
    refuse(400, "malformed request: a header line does not end in CR LF");
    return true;
  }
  // The request line alone is checked as soon as it is whole, so that one that cannot be a
  // request (HTTP/0.9, another protocol's bytes) is answered at once instead of at the header
  // deadline.
  if (const std::size_t eol = seen.find("\r\n"); !requestLineChecked_ && eol != std::string_view::npos) {
    requestLineChecked_ = true;
    http::request_parser<http::empty_body> line;
    boost::beast::error_code ec;
    const std::string alone = std::string(seen.substr(0, eol)) + "\r\n\r\n";
    line.put(boost::asio::buffer(alone), ec);
    if (ec && ec != http::error::need_more) {
      refuse(400, "malformed request: " + ec.message());
      return true;
    }
  }
  if (end == std::string::npos) {
    if (in_.size() < HttpServer::kMaxRequestHeaderBytes) return false;
    refuse(400, "malformed request: the header is larger than 64 KiB");
    return true;
  }
  const std::string header = in_.substr(0, end + 4);
  in_.erase(0, end + 4);
  if (header.size() > HttpServer::kMaxRequestHeaderBytes) {
    refuse(400, "malformed request: the header is larger than 64 KiB");
    return true;
  }
  if (const char* problem = framingProblem(header)) {
    refuse(400, std::string("malformed request: ") + problem);
    return true;
  }
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(HttpServer::kMaxRequestHeaderBytes));
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(header), ec);
  if ((ec && ec != http::error::need_more) || !parser.is_header_done()) {
    refuse(400, "malformed request: " + (ec ? ec.message() : std::string("an incomplete header")));
    return true;
  }
  const auto& message = parser.get();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  if (request.method != "GET" && request.method != "HEAD") {
    refuse(405, "", "GET, HEAD");  // an unread request body must not be parsed as a request
    return true;
  }
  // A body on GET or HEAD is never read: the connection closes after the answer, so that the
  // body's bytes are not taken for the next request.
  const auto length = request.headers.value("Content-Length");
  if (request.headers.value("Transfer-Encoding") || (length && *length != "0")) {
    refuse(400, "GET and HEAD requests take no body");
    return true;
  }
  dispatch(std::move(request), message.keep_alive());
  return true;
}

// An answer of the server's own, after which the connection closes.
void HttpConnection::refuse(int status, const std::string& text, const char* allow) {
  state_ = State::kHandling;
  keepAlive_ = false;
  in_.clear();
  HeaderFields headers;
  if (allow != nullptr) headers.add("Allow", allow);
  if (!text.empty()) headers.add("Content-Type", "text/plain");
  answer(status, headers, text.empty() ? "" : text + "\n", false);
}

void HttpConnection::dispatch(HttpRequest request, bool keepAlive) {
  state_ = State::kHandling;
  keepAlive_ = keepAlive;
  ++timerArmed_;
  timer_.cancel();
  exchange_ = std::make_shared<HttpExchange>(shared_from_this(), loop_, std::move(request));
  watchGone();
  if (auto handler = listener_->handler()) {
    (*handler)(exchange_);
    return;
  }
  // Between a stop and the start queued after it: the request waits for the next server.
  listener_->awaitHandler(
      loop_, [self = shared_from_this(), exchange = exchange_](std::shared_ptr<const PortListener::Handler> handler) {
        if (self->exchange_ != exchange || exchange->gone()) return;
        if (handler) {
          (*handler)(exchange);
        } else {
          HeaderFields headers;
          headers.add("Content-Type", "text/plain");
          exchange->respond(503, headers, "no server is answering on this port\n");
        }
      });
}

void HttpConnection::appendHead(int status, const HeaderFields& headers, std::optional<std::uint64_t> length,
                                bool chunked) {
  http::response<http::empty_body> head{static_cast<http::status>(status), 11};
  for (const auto& [name, value] : headers.all()) head.insert(name, value);
  head.set("X-Content-Type-Options", "nosniff");
  head.set("Content-Security-Policy", "sandbox");
  const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!bodiless) {
    if (chunked) {
      head.chunked(true);
    } else if (length) {
      head.content_length(*length);
    }
  }
  head.keep_alive(keepAlive_ && !listener_->closed());
  http::response_serializer<http::empty_body> serializer{head};
  serializer.split(true);
  boost::beast::error_code ec;
  while (!serializer.is_header_done() && !ec) {
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      appendBuffers(out_, buffers);
      serializer.consume(boost::asio::buffer_size(buffers));
    });
  }
}

void HttpConnection::answer(int status, const HeaderFields& headers, std::string_view body, bool head) {
  if (state_ == State::kClosed) return;
  headOnly_ = head;
  appendHead(status, headers, body.size(), false);
  if (!head) out_.append(body);
  endQueued_ = true;
  flush();
}

void HttpConnection::beginAnswer(int status, const HeaderFields& headers, std::optional<std::uint64_t> length,
                                 bool head) {
  if (state_ == State::kClosed) return;
  headOnly_ = head;
  chunked_ = !length;
  appendHead(status, headers, length, chunked_);
  flush();
}

bool HttpConnection::writeBody(std::string_view data) {
  if (state_ == State::kClosed) return false;
  if (!headOnly_ && !data.empty()) {
    if (chunked_) {
      appendBuffers(out_, http::make_chunk(boost::asio::const_buffer(data.data(), data.size())));
    } else {
      out_.append(data);
    }
    flush();
  }
  return out_.size() + sending_.size() < kHighWater;
}

void HttpConnection::endAnswer() {
  if (state_ == State::kClosed) return;
  if (chunked_ && !headOnly_) appendBuffers(out_, http::make_chunk_last());
  endQueued_ = true;
  flush();
}

bool HttpConnection::drained() const {
  return out_.size() + sending_.size() <= kLowWater;
}

void HttpConnection::abortAnswer() {
  keepAlive_ = false;
  close();
}

void HttpConnection::flush() {
  if (writing_ || state_ == State::kClosed) return;
  if (out_.empty()) {
    if (endQueued_) finishAnswer();
    return;
  }
  if (!answerDue_) {
    // An answer must be written whole within its time-out of its first byte.
    answerDue_ = Clock::now() + answerTimeoutNow();
    armTimer(*answerDue_);
  }
  sending_.swap(out_);
  writing_ = true;
  boost::asio::async_write(socket_, boost::asio::buffer(sending_),
                           [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                             self->writing_ = false;
                             self->sending_.clear();
                             if (self->state_ == State::kClosed) return;
                             if (ec) {
                               self->close();
                               return;
                             }
                             if (self->exchange_ && self->drained() && self->exchange_->whenWritable_) {
                               auto writable = std::move(self->exchange_->whenWritable_);
                               self->exchange_->whenWritable_ = nullptr;
                               writable();
                             }
                             self->flush();
                           });
}

void HttpConnection::finishAnswer() {
  // Buffers grown by a large answer are not kept by a connection that may now sit idle.
  if (out_.capacity() > kHighWater) std::string().swap(out_);
  if (sending_.capacity() > kHighWater) std::string().swap(sending_);
  endQueued_ = false;
  chunked_ = false;
  headOnly_ = false;
  answerDue_.reset();
  if (exchange_) {
    exchange_->ended_ = true;
    exchange_->whenGone_ = nullptr;
    exchange_->whenWritable_ = nullptr;
    exchange_->connection_.reset();
    exchange_.reset();
  }
  if (!keepAlive_ || listener_->closed()) {
    close(true);
    return;
  }
  waitForRequest(Clock::now());
}

// While a request is answered, the client going away ends it.
void HttpConnection::watchGone() {
  if (watching_) return;
  watching_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->watching_ = false;
    if (ec || self->state_ != State::kHandling) return;
    char byte;
    const ssize_t got = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      self->close();
      return;
    }
    // The client's next request came early; it waits in the socket (watching it would wake
    // for ever).
  });
}

void HttpConnection::close(bool linger) {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  timer_.cancel();
  if (--listener_->connections == 0) {
    // The last connection gone: the memory a crowd of players left in the allocator goes back
    // to the system, instead of staying with a process that now serves nobody.
    boost::asio::post(loop_.context(), [] { ::malloc_trim(0); });
  }
  if (auto exchange = std::move(exchange_)) exchange->lost();
  boost::system::error_code ignored;
  ++timerArmed_;
  if (!linger) {
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    return;
  }
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  timer_.expires_after(kLinger);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
  discard();
}

void HttpConnection::discard() {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& waited) {
    boost::system::error_code ec = waited;
    const std::size_t before = self->in_.size();
    const std::size_t n = ec || !self->socket_.is_open() ? 0 : self->readAvailable(ec);
    self->in_.resize(before);  // dropped
    // At most a header's worth: a client that goes on sending is reset.
    self->discarded_ += n;
    if (!ec && n > 0 && self->socket_.is_open() && self->discarded_ < HttpServer::kMaxRequestHeaderBytes) {
      self->discard();
      return;
    }
    self->timer_.cancel();
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

}  // namespace vexari::platform
