#include "platform/net/loopback_server.h"

#include <sys/socket.h>

#include <string_view>
#include <utility>

#include "platform/base/fd.h"

// process_and_close_socket below replaces the library's private loop over a connection's
// requests and reads its private members (svr_sock_, the time-outs, keep_alive_max_count_).
// It was written against cpp-httplib 0.11.4. When the library changes, compare its
// Server::process_and_close_socket and process_request with the loop below (keep-alive
// count and time-out, the stop check, the close) and the members it reads, then change the
// version here.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "cpp-httplib changed: re-check LoopbackServer::process_and_close_socket against the library's own");

namespace vexari::platform {
namespace {

thread_local ConnectionStream* tConnection = nullptr;

}  // namespace

LoopbackServer::LoopbackServer(Limits limits) : limits_(limits) {
  new_task_queue = [max = limits.maxWorkers] {
    WorkerPool::Options options;
    options.maxThreads = max;
    return new WorkerPoolTaskQueue(options);
  };
}

void LoopbackServer::deepenBacklog() {
  const socket_t fd = svr_sock_;
  if (fd != INVALID_SOCKET) ::listen(fd, SOMAXCONN);  // listen() again only changes the backlog
}

ConnectionStream* LoopbackServer::currentConnection() {
  return tConnection;
}

// The library's own loop over a connection's requests, with the header bounds added.
bool LoopbackServer::process_and_close_socket(socket_t sock) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  Fd connection(sock);
  ConnectionStream stream(sock, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                          seconds(write_timeout_sec_) + microseconds(write_timeout_usec_),
                          limits_.maxRequestHeaderBytes);
  ConnectionStream* const outer = std::exchange(tConnection, &stream);
  bool ok = false;
  for (std::size_t left = keep_alive_max_count_; svr_sock_ != INVALID_SOCKET && left > 0; --left) {
    // Silence before a request's first byte ends the connection after the keep-alive
    // time-out; the whole header is due within the header time-out of the wait's start.
    const auto start = ConnectionStream::Clock::now();
    if (!stream.awaitRequest(seconds(keep_alive_timeout_sec_))) break;
    stream.expectHeader(start + limits_.requestHeaderTimeout);
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    if (!ok || closed || stream.closing()) break;
  }
  tConnection = outer;
  ::shutdown(connection.get(), SHUT_RDWR);
  return ok;  // `connection` closes the socket
}

}  // namespace vexari::platform
