// The media proxy alone in a process, for tools that drive it from outside: the load and
// fault benchmarks (bench/proxy_*.py) and the end-to-end fault tests. It listens on port 8998
// with the token key and id taken from the environment (VEXARI_PROXY_KEY, VEXARI_PROXY_ID),
// prints "ready" once the port answers, and exits on SIGTERM or SIGINT.
//
// It never serves beside another program: when 127.0.0.1 or ::1 port 8998 is taken (or
// 127.0.0.1 cannot be bound at all), it says so in one line on stderr and exits with status
// 3 without printing "ready", so that a test never drives someone else's server. Status 2 is
// a usage error.
//
//   proxy_server [--connect-timeout-ms N] [--stall-timeout-s N]
//
// The options shorten the upstream connect and stall time-outs (the proxy's own defaults
// otherwise), so that a test of stalled origins need not wait the full default.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <httplib.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "media_proxy/av_player_reverse_proxy.h"
#include "platform/foundation/application_loop.h"
#include "platform/foundation/dispatch_queue.h"
#include "platform/net/http_server.h"

namespace {

constexpr const char* kUsage = "usage: proxy_server [--connect-timeout-ms N] [--stall-timeout-s N]\n";
constexpr int kCannotListen = 3;

// A whole number in [1, max], or -1.
long long positive(const char* text, long long max) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > max) return -1;
  return value;
}

// Ends the process without running static destructors: workers may still be answering
// connections that were open at the stop, inside the HTTP library, and its static data must
// not be destroyed under them. The leak check that exit would run is run here.
[[noreturn]] void finish(int status) {
#ifdef __SANITIZE_ADDRESS__
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  std::quick_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  long long connectMs = 10000;
  long long stallSeconds = 20;
  bool custom = false;
  for (int i = 1; i < argc; ++i) {
    const bool connect = std::strcmp(argv[i], "--connect-timeout-ms") == 0;
    const bool stall = std::strcmp(argv[i], "--stall-timeout-s") == 0;
    const long long value = (connect || stall) && i + 1 < argc ? positive(argv[++i], 3600 * 1000) : -1;
    if (value < 0) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    (connect ? connectMs : stallSeconds) = value;
    custom = true;
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (custom) {
    vexari::media_proxy::AVPlayerReverseProxy::setUpstreamTimeouts(std::chrono::milliseconds(connectMs),
                                                                   std::chrono::seconds(stallSeconds));
  }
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

  httplib::Client probe("127.0.0.1", AVPlayerReverseProxy::kPort);
  probe.set_connection_timeout(1);
  bool answered = false;
  for (int attempt = 0; attempt < 500 && !answered; ++attempt) answered = static_cast<bool>(probe.Get("/"));
  if (!answered) {
    std::fprintf(stderr, "proxy_server: the proxy does not answer on 127.0.0.1 port %d\n", AVPlayerReverseProxy::kPort);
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
