// The media proxy alone in a process, for tools that drive it from outside: the load and
// fault benchmarks (bench/proxy_*.py) and the end-to-end tests. It listens on port 8998 with
// the token key and id taken from the environment (VEXARI_PROXY_KEY, VEXARI_PROXY_ID), prints
// "ready" once it has reached itself, and exits on SIGTERM or SIGINT.
//
// It never serves beside another program, and never mistakes another program for itself:
// when 127.0.0.1 or ::1 port 8998 is taken (or 127.0.0.1 cannot be bound at all), it says so
// in one line on stderr and exits with status 3 without printing "ready". Before "ready" it
// fetches, through 127.0.0.1:8998 and [::1]:8998, a secret made for this run from an origin of
// its own on an ephemeral loopback port; only its own proxy can bring that secret back (status
// 3 otherwise). Status 2 is a usage error.
//
//   proxy_server [--connect-timeout-ms N] [--stall-timeout-s N] [--answer-timeout-s N]
//                [--playlist-timeout-s N]
//
// The options shorten the upstream connect and stall time-outs, the time a client has to
// read an answer and the time a playlist's read may take (the proxy's own defaults
// otherwise), so that a test of stalled origins or slow readers need not wait the full
// default.
#include <malloc.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <httplib.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "media_proxy/av_player_reverse_proxy.h"
#include "platform/base/fd.h"
#include "platform/http_server/http_server.h"
#include "platform/threads/application_loop.h"
#include "platform/threads/dispatch_queue.h"

namespace {

constexpr const char* kUsage =
    "usage: proxy_server [--connect-timeout-ms N] [--stall-timeout-s N] [--answer-timeout-s N]\n"
    "                    [--playlist-timeout-s N]\n";
constexpr int kCannotListen = 3;

// Whether a socket can be bound to ::1 here (the proxy listens there too when it can).
bool hasIPv6Loopback() {
  const vexari::platform::Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A whole number in [1, max], or -1.
long long positive(const char* text, long long max) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > max) return -1;
  return value;
}

// Ends the process without running static destructors: the event loop may still be
// answering connections that were open at the stop, and the static data it uses must not be
// destroyed under it. The leak check that exit would run is run here.
[[noreturn]] void finish(int status) {
#ifdef __SANITIZE_ADDRESS__
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  std::quick_exit(status);
}

// This run's secret, served to the proxy (a request with its token header) by an origin of
// this process, and fetched back through both loopback addresses of the proxy's port.
bool reachesItself() {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return false;
  std::string secret;
  for (unsigned char byte : random) secret += "0123456789abcdef"[byte >> 4], secret += "0123456789abcdef"[byte & 15];
  httplib::Server origin;
  origin.Get("/secret", [&](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header(vexari::media_proxy::AVPlayerReverseProxy::kAuthHeader)) {
      res.status = 403;
      return;
    }
    res.set_content(secret, "application/octet-stream");
  });
  const int port = origin.bind_to_any_port("127.0.0.1");
  if (port <= 0) return false;
  std::thread serving([&] { origin.listen_after_bind(); });
  const std::string target = "/http://127.0.0.1:" + std::to_string(port) + "/secret";
  bool reached = true;
  for (const char* host : {"127.0.0.1", "::1"}) {
    if (std::strcmp(host, "::1") == 0 && !hasIPv6Loopback()) continue;
    httplib::Client probe(host, vexari::media_proxy::AVPlayerReverseProxy::kPort);
    probe.set_connection_timeout(1);
    probe.set_read_timeout(10);
    bool answered = false;
    for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
      const auto r = probe.Get(target);
      answered = r && r->status == 200 && r->body == secret;
      if (r && !answered) break;  // something answered, and not with the secret
    }
    reached = reached && answered;
  }
  origin.stop();
  serving.join();
  return reached;
}

// Reads the time-out options and applies them; false on a command line it does not take.
bool applyOptions(int argc, char** argv) {
  long long connectMs = 10000;
  long long stallSeconds = 20;
  bool custom = false;
  for (int i = 1; i < argc; ++i) {
    const bool connect = std::strcmp(argv[i], "--connect-timeout-ms") == 0;
    const bool stall = std::strcmp(argv[i], "--stall-timeout-s") == 0;
    const bool answer = std::strcmp(argv[i], "--answer-timeout-s") == 0;
    const bool playlist = std::strcmp(argv[i], "--playlist-timeout-s") == 0;
    const long long value =
        (connect || stall || answer || playlist) && i + 1 < argc ? positive(argv[++i], 3600 * 1000) : -1;
    if (value < 0) return false;
    if (playlist) {
      vexari::media_proxy::AVPlayerReverseProxy::setPlaylistTimeout(std::chrono::seconds(value));
    } else if (answer) {
      vexari::platform::HttpServer::setAnswerTimeout(std::chrono::seconds(value));
    } else {
      (connect ? connectMs : stallSeconds) = value;
      custom = true;
    }
  }
  if (custom) {
    vexari::media_proxy::AVPlayerReverseProxy::setUpstreamTimeouts(std::chrono::milliseconds(connectMs),
                                                                   std::chrono::seconds(stallSeconds));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A process that is only the proxy takes large buffers (playlists of up to 12 MiB) from
  // pages of their own, which go back to the system when freed: glibc would otherwise raise
  // its threshold after the first large free and keep later playlists' pages. Not in the app,
  // where the proxy shares the process with the player: there every video frame (8 MiB at
  // 1080p) would become a fresh mapping, faulted in and cleared, costing a third of a core.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  if (!applyOptions(argc, argv)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  using vexari::media_proxy::AVPlayerReverseProxy;
  // The port is bound here first, so that a port another program holds is seen as such: that
  // program would otherwise answer the probe below.
  auto reservation = vexari::platform::HttpServer::reservePort(AVPlayerReverseProxy::kPort);
  if (const vexari::platform::Status listening = reservation->status(); !listening.ok()) {
    std::fprintf(stderr, "proxy_server: %s\n", listening.message().c_str());
    finish(kCannotListen);
  }
  auto proxy = AVPlayerReverseProxy::shared();
  proxy->startPlayerProxyWithReverseProxyHost(std::string("127.0.0.1"));
  vexari::platform::drainMainQueue();
  reservation.reset();  // the running server holds the port now

  if (!reachesItself()) {
    std::fprintf(stderr, "proxy_server: port %d on 127.0.0.1 and ::1 does not answer as this proxy\n",
                 AVPlayerReverseProxy::kPort);
    finish(kCannotListen);
  }
  std::puts("ready");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  proxy->stopPlayerProxy();
  vexari::platform::drainMainQueue();
  finish(0);
}
