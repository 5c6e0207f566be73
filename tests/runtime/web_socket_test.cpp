// The WebSocket client against servers that misbehave at the opening handshake: one that
// accepts and never answers must fail the connection in bounded time (and let the module go),
// not hold its thread for as long as the server likes.
#include "runtime/modules/web_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace vexari::runtime {
namespace {

using script_bridge::Value;

// A loopback port whose connections the kernel accepts and nobody ever reads or answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/socket"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Value> failed;
  bool opened = false;
};

TEST(WebSocket, AServerThatNeverAnswersTheHandshakeFailsTheConnectionInTime) {
  SilentServer server;
  WebSocketModule::setHandshakeTimeout(std::chrono::milliseconds(300));
  Events events;
  {
    WebSocketModule module;
    module.setEventSink([&](const std::string& name, Value body) {
      std::lock_guard lock(events.mu);
      if (name == "websocketFailed") events.failed = std::move(body);
      if (name == "websocketOpen") events.opened = true;
      events.cv.notify_all();
    });
    module.connect(server.url(), Value::array(), Value::object(), 7.0);
    std::unique_lock lock(events.mu);
    ASSERT_TRUE(events.cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.failed.has_value(); }))
        << "no websocketFailed: the handshake waited on the silent server";
    EXPECT_FALSE(events.opened);
    EXPECT_EQ((*events.failed)["id"], 7.0);
    EXPECT_EQ((*events.failed)["message"], "the server did not answer the WebSocket handshake within 300 ms");
    module.setEventSink(nullptr);
  }
  WebSocketModule::setHandshakeTimeout(std::chrono::seconds(10));
}

}  // namespace
}  // namespace vexari::runtime
