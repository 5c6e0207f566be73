// Cost of handing work to a serial queue and of a main-queue round trip.
#include <benchmark/benchmark.h>

#include <future>

#include "platform/threads/dispatch_queue.h"

using vexari::platform::DispatchQueue;

// Each iteration queues `batch` tasks and waits only for the last, which covers them all if the
// queue runs tasks in order.
static void BM_SerialQueueAsync(benchmark::State& state) {
  auto q = DispatchQueue::create("bench");
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::promise<void> done;
    for (int i = 0; i < batch; ++i) {
      q->async([&, i] {
        if (i == batch - 1) done.set_value();
      });
    }
    // The wait also keeps `done`, captured by reference, alive until the last task has set it.
    done.get_future().wait();
  }
  // Counts tasks rather than iterations: with Arg(1000), one iteration adds 1000 items.
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SerialQueueAsync)->Arg(1)->Arg(1000);

static void BM_SerialQueueSync(benchmark::State& state) {
  auto q = DispatchQueue::create("bench-sync");
  // The task is empty, so each iteration times only the hand-off and the wait for its return.
  for (auto _ : state) q->sync([] {});
}
BENCHMARK(BM_SerialQueueSync);

BENCHMARK_MAIN();
