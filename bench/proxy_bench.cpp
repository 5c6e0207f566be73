// The media proxy beside its origin: time to the first body byte and throughput of one
// GET, fetched directly from the origin and through the proxy on port 8998, in one run.
// Arg 0 is direct, arg 1 through the proxy. The origin is a cpp-httplib server in this
// process on an ephemeral loopback port; the client keeps its connection alive, as players
// do, so each figure is one request on a warm connection.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <httplib.h>

#include "media_proxy/av_player_reverse_proxy.h"
#include "platform/threads/application_loop.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexari::media_proxy::AVPlayerReverseProxy;

constexpr std::size_t kSmall = 1024;
constexpr std::size_t kLarge = 16u << 20;

struct Origin : httplib::Server {
  Origin() {
    new_task_queue = [] { return new httplib::ThreadPool(8); };
    set_keep_alive_max_count(1u << 30);
    set_tcp_nodelay(true);
    const std::string small(kSmall, 's');
    Get("/small.ts",
        [small](const httplib::Request&, httplib::Response& res) { res.set_content(small, "video/mp2t"); });
    // Streamed in 64 KiB pieces, as a segment leaves a real origin.
    Get("/large.ts", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kLarge, "video/mp2t", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        static const std::string piece(64u << 10, 'l');
        return sink.write(piece.data(), std::min(piece.size(), kLarge - offset));
      });
    });
    port = bind_to_any_port("127.0.0.1");
    ::listen(svr_sock_, SOMAXCONN);
    thread = std::thread([this] { listen_after_bind(); });
    while (!is_running()) std::this_thread::yield();
  }
  ~Origin() {
    stop();
    thread.join();
  }
  int port = -1;
  std::thread thread;
};

Origin& origin() {
  static Origin* o = [] {
    ::setenv("VEXARI_PROXY_KEY", "00112233445566778899aabbccddeeff", 1);
    ::setenv("VEXARI_PROXY_ID", "Vexari12345", 1);
    AVPlayerReverseProxy::shared()->startPlayerProxyWithReverseProxyHost(std::string("127.0.0.1"));
    vexari::platform::drainMainQueue();
    return new Origin;
  }();
  return *o;
}

struct Target {
  httplib::Client client;
  std::string path;
};

Target target(bool viaProxy, const char* name) {
  const std::string direct = "http://127.0.0.1:" + std::to_string(origin().port) + name;
  Target t{viaProxy ? httplib::Client("127.0.0.1", AVPlayerReverseProxy::kPort)
                    : httplib::Client("127.0.0.1", origin().port),
           viaProxy ? "/" + direct : std::string(name)};
  t.client.set_keep_alive(true);
  t.client.set_tcp_nodelay(true);
  t.client.set_decompress(false);
  return t;
}

// One GET: the time to its first body byte, and its body size.
std::pair<double, std::size_t> fetch(Target& t) {
  const auto start = Clock::now();
  double firstByte = -1;
  std::size_t size = 0;
  const auto res = t.client.Get(t.path, [&](const char*, std::size_t n) {
    if (firstByte < 0) firstByte = std::chrono::duration<double>(Clock::now() - start).count();
    size += n;
    return true;
  });
  if (!res || res->status != 200) return {-1, 0};
  return {firstByte, size};
}

void firstByte(benchmark::State& state, const char* name) {
  Target t = target(state.range(0) == 1, name);
  for (auto _ : state) {
    const auto [seconds, size] = fetch(t);
    if (seconds < 0) {
      state.SkipWithError("the request failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetLabel(state.range(0) == 1 ? "proxy" : "direct");
}

void BM_FirstByteSmall(benchmark::State& state) {
  firstByte(state, "/small.ts");
}
void BM_FirstByteLarge(benchmark::State& state) {
  firstByte(state, "/large.ts");
}
BENCHMARK(BM_FirstByteSmall)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstByteLarge)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Throughput(benchmark::State& state) {
  Target t = target(state.range(0) == 1, "/large.ts");
  for (auto _ : state) {
    const auto [seconds, size] = fetch(t);
    if (seconds < 0 || size != kLarge) {
      state.SkipWithError("the request failed or came back short");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLarge));
  state.SetLabel(state.range(0) == 1 ? "proxy" : "direct");
}
BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
