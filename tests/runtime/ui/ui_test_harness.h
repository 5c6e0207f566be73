// A UIManager on a headless surface, with every call it makes into the scripts recorded.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app/native_view.h"
#include "platform/threads/application_loop.h"
#include "runtime/ui/ui_manager.h"
#include "runtime/ui/ui_tree.h"

namespace vexari::testing {

struct ScriptCall {
  std::string module, method;
  script_bridge::Value args;
};

class UIHarness {
 public:
  explicit UIHarness(platform::Size size = {400, 800})
      : ui(std::make_unique<runtime::ui::UIManager>()), surface(std::make_shared<platform::HeadlessViewSurface>(size)) {
    ui->setScriptCaller([this](const std::string& m, const std::string& f, script_bridge::Value args) {
      std::lock_guard lock(mu_);
      calls_.push_back({m, f, std::move(args)});
    });
    root = ui->registerRootView(surface);
  }
  ~UIHarness() {
    ui->unregisterRootView(root);
    sync([] {});
  }

  // Runs `f` on the shadow queue as one batch of script calls, then shows what it made.
  void batch(const std::function<void(runtime::ui::UIManager&)>& f) {
    sync([&] {
      f(*ui);
      ui->batchDidComplete();
    });
    platform::drainMainQueue();
  }
  void sync(const std::function<void()>& f) { ui->tree()->queue->sync(f); }

  std::vector<ScriptCall> takeCalls() {
    sync([] {});
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // The events of `name` sent since the last take, as [tag, name, body].
  std::vector<script_bridge::Value> events(const std::string& name) {
    std::vector<script_bridge::Value> out;
    for (auto& c : takeCalls()) {
      if (c.method == "receiveEvent" && c.args[1] == name) out.push_back(c.args);
    }
    return out;
  }
  // The frame each view reported through onLayout since the last take, by tag.
  std::map<int, platform::Rect> layouts() {
    std::map<int, platform::Rect> out;
    for (auto& e : events("topLayout")) {
      const auto& l = e[2]["layout"];
      out[e[0].get<int>()] = {l["x"].get<double>(), l["y"].get<double>(), l["width"].get<double>(),
                              l["height"].get<double>()};
    }
    return out;
  }
  // Runs a method that answers through a callback and answers what it was called with.
  script_bridge::Value callback(const std::function<void(runtime::ui::UIManager&, script_bridge::Callback)>& f) {
    script_bridge::Value got;
    bool called = false;
    sync([&] {
      f(*ui, script_bridge::Callback::make([&](script_bridge::Value v) {
        got = std::move(v);
        called = true;
      }));
    });
    EXPECT_TRUE(called);
    return got;
  }

  std::unique_ptr<runtime::ui::UIManager> ui;
  std::shared_ptr<platform::HeadlessViewSurface> surface;
  int root = 0;

 private:
  std::mutex mu_;
  std::vector<ScriptCall> calls_;
};

}  // namespace vexari::testing
