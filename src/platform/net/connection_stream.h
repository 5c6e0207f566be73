// ConnectionStream: an accepted connection of the embedded HTTP server as cpp-httplib's
// request parser reads it. Besides the library's time-out for each read, a request's header
// has a deadline and a size limit, and its answer a total deadline: the library alone would
// let a client that sends one byte every few seconds, or reads one byte every few seconds,
// hold a worker for ever, and keep every field of a header that never ends in memory.
// Internal to platform/net.
//
// Threads: used by the one worker that answers the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <httplib.h>

namespace vexari::platform {

class ConnectionStream : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads of the header stop at `maxHeaderBytes`.
  ConnectionStream(socket_t sock, Clock::duration readTimeout, Clock::duration writeTimeout, std::size_t maxHeaderBytes,
                   Clock::duration answerTimeout);

  // The next request's header must be complete by `deadline`; its answer must be written
  // within the answer time-out of its first byte.
  void expectHeader(Clock::time_point deadline);
  void headerComplete();
  // The request's header is still being read, or was refused before it was complete: an
  // answer made now is the library's own (400 for a request it cannot parse), after which
  // the rest of the bytes cannot be trusted to start a request.
  bool headerPending() const { return readingHeader_; }
  // The bytes of the request's header as read so far (the request line, the fields and the
  // empty line that ends them), for checks the library's parser does not make.
  const std::string& headerText() const { return header_; }
  // The connection ends after the answer being made now (the library's own keep-alive
  // handling ignores a "Connection: close" set by a handler).
  void closeAfterAnswer() { closeAfterAnswer_ = true; }
  bool closing() const { return closeAfterAnswer_; }

  // Bytes of a request are buffered or arrive within `timeout` (or the peer has closed).
  bool awaitRequest(Clock::duration timeout) const;
  bool hasBufferedBytes() const { return begin_ < end_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  Clock::duration readTimeout() const;
  bool readableWithin(Clock::duration timeout) const;

  const socket_t sock_;
  const Clock::duration readTimeout_;
  const Clock::duration writeTimeout_;
  const std::size_t maxHeaderBytes_;
  const Clock::duration answerTimeout_;
  char buffer_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool readingHeader_ = false;
  Clock::time_point headerDeadline_;
  std::size_t headerBytes_ = 0;
  std::string header_;
  Clock::time_point answerDeadline_ = Clock::time_point::max();
  bool closeAfterAnswer_ = false;
};

}  // namespace vexari::platform
