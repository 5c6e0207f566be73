// The media proxy alone in a process, for load tools that drive it from outside
// (bench/proxy_vs_nginx.py). It listens on 127.0.0.1:8998 with the token key and id taken
// from the environment (VEXARI_PROXY_KEY, VEXARI_PROXY_ID), prints "ready" once the port
// answers, and exits on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>

#include <httplib.h>

#include "media_proxy/av_player_reverse_proxy.h"
#include "platform/dispatch.h"

int main() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto proxy = vexari::AVPlayerReverseProxy::shared();
  proxy->startPlayerProxyWithReverseProxyHost(std::string("127.0.0.1"));
  vexari::platform::drainMainQueue();

  httplib::Client probe("127.0.0.1", vexari::AVPlayerReverseProxy::kPort);
  probe.set_connection_timeout(1);
  for (int attempt = 0; attempt < 500 && !probe.Get("/"); ++attempt) {
  }
  std::puts("ready");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  proxy->stopPlayerProxy();
  vexari::platform::drainMainQueue();
  return 0;
}
