// LoopbackServer: cpp-httplib's server as the embedded HTTP server runs it on one loopback
// address. Internal to platform/net. It differs from the library's own in these ways:
// - its connections are answered by the foundation WorkerPool (through WorkerPoolTaskQueue):
//   a worker is added whenever a connection arrives and none is free, up to `maxWorkers`,
//   and idle workers retire. When no worker can be started at all, the connection is closed
//   at once (logged once) and the server goes on accepting;
// - a connection is timed from its accept: one that waited in line for a worker gets only
//   what is left of the header deadline, and is closed at once when nothing is left;
// - a connection waiting for its next request (kept alive) or its first one holds a worker
//   without using it, so such idle connections are few: at most `maxIdleConnections` per
//   address, none while other connections wait in line for a worker, and when a connection
//   arrives with every worker busy, the longest-idle one is closed to make room (a client
//   opens a new connection for its next request, as HTTP allows);
// - it listens with a deeper accept queue (the library's backlog of 5 would see some of the
//   several connections a player opens at once retried or dropped);
// - it reads each connection through ConnectionStream, whose request header has a deadline
//   and a size limit and whose answer has a total deadline, by overriding the library's
//   private loop over a connection's requests.
//
// Threads: as httplib::Server; currentConnection() is for the handlers, on a worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

#include <httplib.h>

#include "platform/foundation/worker_pool.h"
#include "platform/net/connection_stream.h"

namespace vexari::platform {

class LoopbackServer;

// httplib::TaskQueue on a WorkerPool: stopping it joins every worker.
class WorkerPoolTaskQueue final : public httplib::TaskQueue {
 public:
  WorkerPoolTaskQueue(WorkerPool::Options options, LoopbackServer* server) : pool_(options), server_(server) {}

  void enqueue(std::function<void()> fn) override;
  void shutdown() override { pool_.stop(); }

  // Connections accepted and not yet taken by a worker.
  std::size_t waiting() const { return waiting_.load(); }
  // Every worker is busy and no more can be started.
  bool saturated() const;

 private:
  WorkerPool pool_;
  LoopbackServer* const server_;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> serving_{0};  // connections a worker is running
  std::atomic<bool> failureLogged_{false};
};

class LoopbackServer : public httplib::Server {
 public:
  using Clock = ConnectionStream::Clock;

  struct Limits {
    std::size_t maxWorkers;
    // A request's header must arrive whole within this time of the wait for it starting (of
    // the accept, for a connection's first request), and be at most this large.
    std::chrono::seconds requestHeaderTimeout;
    std::size_t maxRequestHeaderBytes;
    // An answer must be written whole within this time of its first byte.
    std::chrono::seconds answerTimeout;
    std::size_t maxIdleConnections;
  };

  explicit LoopbackServer(Limits limits);

  // Listens again with the deepest accept queue the system allows (call after binding).
  void deepenBacklog();

  // The connection the calling worker is answering, or nullptr off a worker.
  static ConnectionStream* currentConnection();

 private:
  friend class WorkerPoolTaskQueue;

  bool process_and_close_socket(socket_t sock) override;
  // Registers `sock` as idle; false when it must close instead (see above).
  bool enterIdle(socket_t sock);
  void leaveIdle(socket_t sock);
  // Closes the longest-idle connection, if any, so that its worker takes the next in line.
  void evictIdle();

  const Limits limits_;
  WorkerPoolTaskQueue* queue_ = nullptr;  // made by the library through new_task_queue
  std::mutex idleMu_;
  std::list<socket_t> idle_;  // oldest first
};

}  // namespace vexari::platform
