#include "platform/net/loopback_server.h"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/base/fd.h"
#include "platform/foundation/system_log.h"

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

// How long a worker with no connection to serve stays: a crowd of players leaves as many
// workers, each holding its stack and allocator cache, which go when it retires.
constexpr std::chrono::seconds kIdleWorkerLifetime{5};

// How long a connection with no room to wait idle may take to send a request's first byte.
constexpr std::chrono::milliseconds kNoRoomGrace{100};

// Handed from the queue to process_and_close_socket on the thread that runs the connection.
struct Handover {
  LoopbackServer::Clock::time_point acceptedAt;
  bool refuse = false;  // no worker could take it: close at once
};
thread_local Handover tHandover;

}  // namespace

void WorkerPoolTaskQueue::enqueue(std::function<void()> fn) {
  const auto acceptedAt = LoopbackServer::Clock::now();
  if (saturated()) server_->evictIdle();
  ++waiting_;
  const bool taken = pool_.submit([this, fn, acceptedAt] {
    --waiting_;
    ++serving_;
    tHandover = Handover{acceptedAt, false};
    fn();
    // The last connection gone: the memory a crowd of players left in the allocator's
    // per-thread arenas (hundreds of MiB after a few hundred at once) goes back to the
    // system, instead of staying with a process that now serves nobody.
    if (--serving_ == 0 && waiting_ == 0) ::malloc_trim(0);
  });
  if (taken) {
    failureLogged_ = false;
    return;
  }
  // No worker runs and none can be started: the connection is closed here, on the
  // accepting thread, which goes on accepting.
  --waiting_;
  if (!failureLogged_.exchange(true)) {
    SystemLog::write("HTTP server: no worker thread can be started; connections are closed until one can");
  }
  tHandover = Handover{acceptedAt, true};
  fn();
}

bool WorkerPoolTaskQueue::saturated() const {
  return pool_.idleCount() == 0 && pool_.threadCount() >= server_->limits_.maxWorkers;
}

LoopbackServer::LoopbackServer(Limits limits) : limits_(limits) {
  new_task_queue = [this] {
    WorkerPool::Options options;
    options.maxThreads = limits_.maxWorkers;
    options.idleTimeout = kIdleWorkerLifetime;
    queue_ = new WorkerPoolTaskQueue(options, this);
    return queue_;
  };
}

void LoopbackServer::deepenBacklog() {
  const socket_t fd = svr_sock_;
  if (fd != INVALID_SOCKET) ::listen(fd, SOMAXCONN);  // listen() again only changes the backlog
}

ConnectionStream* LoopbackServer::currentConnection() {
  return tConnection;
}

bool LoopbackServer::enterIdle(socket_t sock) {
  std::lock_guard lock(idleMu_);
  if (idle_.size() >= limits_.maxIdleConnections) return false;
  if (queue_ != nullptr && queue_->waiting() > 0 && queue_->saturated()) return false;
  idle_.push_back(sock);
  return true;
}

void LoopbackServer::leaveIdle(socket_t sock) {
  std::lock_guard lock(idleMu_);
  idle_.remove(sock);
}

void LoopbackServer::evictIdle() {
  std::lock_guard lock(idleMu_);
  if (idle_.empty()) return;
  // Its owner sees the end of the stream, leaves the list and closes; it cannot close the
  // descriptor before it has left the list, which needs this lock.
  ::shutdown(idle_.front(), SHUT_RDWR);
  idle_.pop_front();
}

// The library's own loop over a connection's requests, with the bounds above added.
bool LoopbackServer::process_and_close_socket(socket_t sock) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  Fd connection(sock);
  const Handover handover = std::exchange(tHandover, Handover{});
  if (handover.refuse) {
    ::shutdown(connection.get(), SHUT_RDWR);
    return false;
  }
  ConnectionStream stream(sock, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                          seconds(write_timeout_sec_) + microseconds(write_timeout_usec_),
                          limits_.maxRequestHeaderBytes, limits_.answerTimeout);
  ConnectionStream* const outer = std::exchange(tConnection, &stream);
  bool ok = false;
  bool first = true;
  for (std::size_t left = keep_alive_max_count_; svr_sock_ != INVALID_SOCKET && left > 0; --left) {
    // Silence before a request's first byte ends the connection after the keep-alive
    // time-out; the whole header is due within the header time-out of the wait's start (of
    // the accept, for the first request).
    const auto start = first ? handover.acceptedAt : Clock::now();
    const auto headerDue = start + limits_.requestHeaderTimeout;
    Clock::duration wait = seconds(keep_alive_timeout_sec_);
    if (first) wait = std::min(wait, headerDue - Clock::now());
    first = false;
    if (wait <= Clock::duration::zero()) break;
    if (!stream.hasBufferedBytes()) {
      // Without room to wait, only a request already on its way is read.
      const bool room = enterIdle(sock);
      const bool arrived = stream.awaitRequest(room ? wait : std::min<Clock::duration>(wait, kNoRoomGrace));
      if (room) leaveIdle(sock);
      if (!arrived) break;
    }
    stream.expectHeader(headerDue);
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    // A request the library answered by itself (400 for a request line or field it cannot
    // read, 414) never got its framing checked: the bytes after it may be a hidden request.
    if (!ok || closed || stream.closing() || stream.headerPending()) break;
  }
  tConnection = outer;
  ::shutdown(connection.get(), SHUT_RDWR);
  return ok;  // `connection` closes the socket
}

}  // namespace vexari::platform
