// The embedded HTTP server's ports against another program's sockets: a port held elsewhere
// is reported, never shared, and a free one answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "platform/base/fd.h"
#include "platform/http_server/http_server.h"
#include "support/test_support.h"

namespace vexari::platform {
namespace {

// A listening TCP socket of "another program" on `address` (127.0.0.1 or ::1) and `port` (0:
// any); an empty Fd when it cannot be made.
Fd listenOn(const char* address, int port, int* boundPort = nullptr) {
  const bool v6 = std::string(address).find(':') != std::string::npos;
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    int only = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a->sin_addr);
    length = sizeof *a;
  }
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd.get(), 8) != 0) {
    return Fd();
  }
  if (boundPort != nullptr) {
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length);
    *boundPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  return fd;
}

TEST(HttpServer, APortAnotherProgramHoldsIsReportedAndAFreeOneAnswers) {
  testing::LogCapture log;
  int port = 0;
  Fd other = listenOn("127.0.0.1", 0, &port);
  ASSERT_TRUE(other);
  const std::string taken = "cannot listen on 127.0.0.1 port " + std::to_string(port) +
                            ": Address already in use; is another program using that port?";
  {
    auto reservation = HttpServer::reservePort(port);
    EXPECT_EQ(reservation->status().message(), taken);
    EXPECT_EQ(log.count("HTTP server: " + taken), 1);
  }
  // With ::1 held too, nothing of the port is left: the server does not start.
  if (Fd other6 = listenOn("::1", port)) {
    HttpServer server;
    const Status started = server.start(port);
    EXPECT_FALSE(started.ok());
    EXPECT_EQ(started.message(), taken);
    EXPECT_FALSE(server.isRunning());
  }

  other.reset();  // the other program ends
  HttpServer server;
  server.setDefaultGetHandler([](const std::shared_ptr<HttpExchange>& exchange) {
    HeaderFields headers;
    headers.add("Content-Type", "text/plain");
    exchange->respond(200, std::move(headers), "mine " + exchange->request().target);
  });
  ASSERT_TRUE(server.start(port).ok());
  EXPECT_TRUE(server.isRunning());
  EXPECT_TRUE(HttpServer::reservePort(port)->status().ok());
  httplib::Client client("127.0.0.1", port);
  const auto answer = client.Get("/x?y");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "mine /x?y");
}

}  // namespace
}  // namespace vexari::platform
