#include "platform/net/connection_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/files/poll_until.h"

namespace vexari::platform {
namespace {

// The address `get` (getpeername or getsockname) answers for `sock`, as text and port.
template <typename Get>
void addressOf(socket_t sock, Get get, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (get(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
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

}  // namespace

ConnectionStream::ConnectionStream(socket_t sock, Clock::duration readTimeout, Clock::duration writeTimeout,
                                   std::size_t maxHeaderBytes, Clock::duration answerTimeout)
    : sock_(sock),
      readTimeout_(readTimeout),
      writeTimeout_(writeTimeout),
      maxHeaderBytes_(maxHeaderBytes),
      answerTimeout_(answerTimeout) {}

void ConnectionStream::expectHeader(Clock::time_point deadline) {
  headerDeadline_ = deadline;
  headerBytes_ = 0;
  header_.clear();
  readingHeader_ = true;
  // An answer the library makes without the handler (a request it cannot parse) is due too.
  answerDeadline_ = deadline + answerTimeout_;
}

void ConnectionStream::headerComplete() {
  readingHeader_ = false;
  answerDeadline_ = Clock::time_point::max();  // set by the answer's first write
}

bool ConnectionStream::readableWithin(Clock::duration timeout) const {
  return begin_ < end_ || pollFor(sock_, POLLIN, timeout) == PollOutcome::kReady;
}

bool ConnectionStream::awaitRequest(Clock::duration timeout) const {
  return readableWithin(timeout);
}

bool ConnectionStream::is_readable() const {
  return readableWithin(readTimeout());
}

bool ConnectionStream::is_writable() const {
  const Clock::duration left = answerDeadline_ - Clock::now();
  if (left <= Clock::duration::zero()) return false;  // a reader too slow for the whole answer
  if (pollFor(sock_, POLLOUT, std::min(writeTimeout_, left)) != PollOutcome::kReady) return false;
  // As the library checks: a peer that has closed is not worth writing to.
  if (pollFor(sock_, POLLIN, Clock::duration::zero()) != PollOutcome::kReady) return true;
  char byte;
  return ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (readingHeader_ && (headerBytes_ >= maxHeaderBytes_ || Clock::now() >= headerDeadline_)) return -1;
  if (begin_ == end_) {
    if (!is_readable()) return -1;
    const ssize_t n = ::recv(sock_, buffer_, sizeof buffer_, 0);
    if (n <= 0) return n;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  std::size_t count = std::min(size, end_ - begin_);
  if (readingHeader_) count = std::min(count, maxHeaderBytes_ - headerBytes_);
  std::memcpy(ptr, buffer_ + begin_, count);
  if (readingHeader_) {
    header_.append(buffer_ + begin_, count);
    headerBytes_ += count;
  }
  begin_ += count;
  return static_cast<ssize_t>(count);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  // The answer's time runs from its first byte: the handler's upstream fetch has time-outs
  // of its own.
  if (answerDeadline_ == Clock::time_point::max()) answerDeadline_ = Clock::now() + answerTimeout_;
  if (!is_writable()) return -1;
  return ::send(sock_, ptr, size, MSG_NOSIGNAL);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  addressOf(sock_, ::getpeername, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  addressOf(sock_, ::getsockname, ip, port);
}

ConnectionStream::Clock::duration ConnectionStream::readTimeout() const {
  if (!readingHeader_) return readTimeout_;
  return std::max(Clock::duration::zero(), std::min(readTimeout_, headerDeadline_ - Clock::now()));
}

}  // namespace vexari::platform
