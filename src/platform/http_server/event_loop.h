// EventLoop: one thread running a Boost.Asio io_context, on which the embedded HTTP server's
// connections and the upstream transfers they start are driven without blocking. The
// process has kLoops of them, made on first use and never destroyed: their threads run until
// the process ends. One, because a loop's transfers share one libcurl multi handle and so one
// cache of upstream connections (libcurl cannot share a connection cache between threads
// safely): with several loops, each would open its own connections to an origin, and a
// player's requests would not reuse them. docs/architecture.md has the measurements.
//
// Threads: shared() and next() are safe from any thread; everything posted to a loop runs on
// its thread, one thing at a time, in the order posted. Nothing that runs on a loop may block:
// every connection and transfer of that loop waits behind it.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace vexari::platform {

class CurlDriver;

class EventLoop {
 public:
  static constexpr std::size_t kLoops = 1;

  // Every loop of the process.
  static const std::vector<EventLoop*>& all();
  // The loops in turn, for spreading connections over them.
  static EventLoop& next();

  boost::asio::io_context& context() { return context_; }
  // The libcurl multi handle of this loop (url_transfer.h).
  CurlDriver& curl() { return *curl_; }
  // Whether the calling thread is this loop's.
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

 private:
  EventLoop();
  ~EventLoop() = delete;  // never destroyed

  boost::asio::io_context context_{1};
  std::unique_ptr<CurlDriver> curl_;
  std::thread thread_;
};

}  // namespace vexari::platform
