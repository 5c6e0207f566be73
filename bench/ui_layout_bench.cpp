// Layout of a 1,000-view screen: through the UI manager (props to frames: the shadow tree,
// Yoga, onLayout bookkeeping and the snapshot for the surface) beside Yoga alone on the same
// tree with the same styles. And the same screen with a text in each row, measured by Pango.
#include <benchmark/benchmark.h>
#include <yoga/Yoga.h>

#include <ctime>

#include "platform/app/native_view.h"
#include "platform/threads/application_loop.h"
#include "runtime/ui/ui_manager.h"
#include "runtime/ui/ui_tree.h"

using namespace vexari;
using script_bridge::Value;

namespace {

constexpr int kRows = 250;  // a row is a container with three children: 1,000 views with the rows

// CPU time of the calling thread: the machine is shared, so the comparison is in the CPU
// time each side spends, on the thread that does the work (the shadow queue's for the manager).
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// One script call, its arguments made ahead, as the bridge hands them over decoded.
using Call = std::function<void(runtime::ui::UIManager&)>;

// The screen: a column of rows, each a row of three flexed cells with padding and margins.
std::vector<int> buildWithManager(std::vector<Call>& calls, int root, bool text) {
  std::vector<int> rows;
  int tag = 2;
  // Tags as the scripts make them: never ending in 1, which root tags do.
  auto next = [&tag] {
    if (tag % 10 == 1) ++tag;
    return tag++;
  };
  for (int r = 0; r < kRows; ++r) {
    const int row = next();
    calls.push_back(
        [=, props = Value({{"flexDirection", "row"}, {"height", 44}, {"paddingHorizontal", 8}, {"marginBottom", 1}})](
            auto& ui) mutable { ui.createView(row, "RCTView", root, std::move(props)); });
    Value kids = Value::array();
    for (int c = 0; c < 3; ++c) {
      const int cell = next();
      if (text && c == 1) {
        calls.push_back([=, props = Value({{"flex", 2}, {"fontSize", 15}})](auto& ui) mutable {
          ui.createView(cell, "RCTText", root, std::move(props));
        });
        const int raw = next();
        calls.push_back([=, props = Value({{"text", "Row " + std::to_string(r) + " of the list"}})](auto& ui) mutable {
          ui.createView(raw, "RCTRawText", root, std::move(props));
        });
        calls.push_back([=](auto& ui) { ui.setChildren(cell, Value::array({raw})); });
      } else {
        calls.push_back(
            [=, props = Value({{"flex", c == 1 ? 2 : 1}, {"margin", 4}, {"backgroundColor", 4278190335.0}})](
                auto& ui) mutable { ui.createView(cell, "RCTView", root, std::move(props)); });
      }
      kids.push_back(cell);
    }
    calls.push_back([=](auto& ui) { ui.setChildren(row, kids); });
    rows.push_back(row);
  }
  const int list = next();
  calls.push_back(
      [=, props = Value({{"flex", 1}})](auto& ui) mutable { ui.createView(list, "RCTView", root, std::move(props)); });
  calls.push_back([=](auto& ui) { ui.setChildren(list, Value(rows)); });
  calls.push_back([=](auto& ui) { ui.setChildren(root, Value::array({list})); });
  return rows;
}

void BM_LayoutThroughUIManager(benchmark::State& state) {
  const bool text = state.range(0) != 0;
  for (auto _ : state) {
    runtime::ui::UIManager ui;
    auto surface = std::make_shared<platform::HeadlessViewSurface>(platform::Size{400, 800});
    const int root = ui.registerRootView(surface);
    std::vector<Call> calls;
    buildWithManager(calls, root, text);
    double cpu = 0;
    ui.tree()->queue->sync([&] {
      const double start = threadSeconds();
      for (auto& call : calls) call(ui);
      ui.batchDidComplete();
      cpu = threadSeconds() - start;
    });
    state.SetIterationTime(cpu);
    platform::drainMainQueue();
  }
  state.SetLabel(text ? "with text (Pango), CPU" : "views only, CPU");
}
BENCHMARK(BM_LayoutThroughUIManager)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_LayoutYogaAlone(benchmark::State& state) {
  for (auto _ : state) {
    const double start = threadSeconds();
    YGConfigRef config = YGConfigNew();
    YGNodeRef root = YGNodeNewWithConfig(config);
    YGNodeStyleSetWidth(root, 400);
    YGNodeStyleSetHeight(root, 800);
    YGNodeRef list = YGNodeNewWithConfig(config);
    YGNodeStyleSetFlex(list, 1);
    YGNodeInsertChild(root, list, 0);
    for (int r = 0; r < kRows; ++r) {
      YGNodeRef row = YGNodeNewWithConfig(config);
      YGNodeStyleSetFlexDirection(row, YGFlexDirectionRow);
      YGNodeStyleSetHeight(row, 44);
      YGNodeStyleSetPadding(row, YGEdgeHorizontal, 8);
      YGNodeStyleSetMargin(row, YGEdgeBottom, 1);
      for (int c = 0; c < 3; ++c) {
        YGNodeRef cell = YGNodeNewWithConfig(config);
        YGNodeStyleSetFlex(cell, c == 1 ? 2 : 1);
        YGNodeStyleSetMargin(cell, YGEdgeAll, 4);
        YGNodeInsertChild(row, cell, std::size_t(c));
      }
      YGNodeInsertChild(list, row, std::size_t(r));
    }
    YGNodeCalculateLayout(root, 400, 800, YGDirectionLTR);
    // Read every frame, as the manager does.
    float sum = 0;
    for (std::size_t r = 0; r < YGNodeGetChildCount(list); ++r) {
      YGNodeRef row = YGNodeGetChild(list, r);
      sum += YGNodeLayoutGetTop(row);
      for (std::size_t c = 0; c < YGNodeGetChildCount(row); ++c) sum += YGNodeLayoutGetLeft(YGNodeGetChild(row, c));
    }
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(threadSeconds() - start);
    YGNodeFreeRecursive(root);
    YGConfigFree(config);
  }
  state.SetLabel("CPU");
}
BENCHMARK(BM_LayoutYogaAlone)->Unit(benchmark::kMicrosecond)->UseManualTime();

// A change to one row's style after the first layout: the incremental path.
void BM_RelayoutOneRow(benchmark::State& state) {
  runtime::ui::UIManager ui;
  auto surface = std::make_shared<platform::HeadlessViewSurface>(platform::Size{400, 800});
  const int root = ui.registerRootView(surface);
  std::vector<Call> calls;
  const std::vector<int> rows = buildWithManager(calls, root, false);
  ui.tree()->queue->sync([&] {
    for (auto& call : calls) call(ui);
    ui.batchDidComplete();
  });
  int height = 44;
  for (auto _ : state) {
    height = height == 44 ? 60 : 44;
    const Value props = {{"height", height}};
    double cpu = 0;
    ui.tree()->queue->sync([&] {
      const double start = threadSeconds();
      ui.updateView(rows[100], "RCTView", props);
      ui.batchDidComplete();
      cpu = threadSeconds() - start;
    });
    state.SetIterationTime(cpu);
    platform::drainMainQueue();
  }
  state.SetLabel("CPU");
}
BENCHMARK(BM_RelayoutOneRow)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
