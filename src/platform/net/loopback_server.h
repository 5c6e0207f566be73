// LoopbackServer: cpp-httplib's server as the embedded HTTP server runs it on one loopback
// address. Internal to platform/net. It differs from the library's own in three ways:
// - its connections are answered by the foundation WorkerPool (through WorkerPoolTaskQueue):
//   a worker is added whenever a connection arrives and none is free, up to `maxWorkers`,
//   and idle workers retire; every kept-alive connection holds a worker while it stays open,
//   so a small fixed pool would leave players' further connections waiting until they time
//   out;
// - it listens with a deeper accept queue (the library's backlog of 5 would see some of the
//   several connections a player opens at once retried or dropped);
// - it reads each connection through ConnectionStream, whose request header has a deadline
//   and a size limit, by overriding the library's private loop over a connection's requests.
//
// Threads: as httplib::Server; currentConnection() is for the handlers, on a worker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include <httplib.h>

#include "platform/foundation/worker_pool.h"
#include "platform/net/connection_stream.h"

namespace vexari::platform {

// httplib::TaskQueue on a WorkerPool: stopping it joins every worker.
class WorkerPoolTaskQueue final : public httplib::TaskQueue {
 public:
  explicit WorkerPoolTaskQueue(WorkerPool::Options options) : pool_(options) {}

  // When no worker can be started and none runs to take the job later, the connection is
  // answered on the calling (accepting) thread rather than left open and unanswered.
  void enqueue(std::function<void()> fn) override {
    if (!pool_.submit(fn)) fn();
  }
  void shutdown() override { pool_.stop(); }

 private:
  WorkerPool pool_;
};

class LoopbackServer : public httplib::Server {
 public:
  struct Limits {
    std::size_t maxWorkers;
    // A request's header must arrive whole within this time of the wait for it starting, and
    // be at most this large.
    std::chrono::seconds requestHeaderTimeout;
    std::size_t maxRequestHeaderBytes;
  };

  explicit LoopbackServer(Limits limits);

  // Listens again with the deepest accept queue the system allows (call after binding).
  void deepenBacklog();

  // The connection the calling worker is answering, or nullptr off a worker.
  static ConnectionStream* currentConnection();

 private:
  bool process_and_close_socket(socket_t sock) override;

  const Limits limits_;
};

}  // namespace vexari::platform
