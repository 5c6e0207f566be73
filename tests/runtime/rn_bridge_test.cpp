// React Native's bridge with a real app bundled by Metro (tests/runtime/rn_app, built by the
// test build as a production and a development bundle): the app's own JavaScript calls the
// shell's modules, timers, Linking, AppState, Dimensions and fetch, and renders through
// UIManager. A recording UIManager stands in for the view module here; the view module has
// tests of its own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <set>

#include "envelope/envelope_fixtures.h"
#include "platform/net/url_text.h"
#include "runtime/bridge/bridge_context.h"
#include "runtime/script_runtime.h"
#include "support/test_support.h"

using namespace vexari;
using script_bridge::Value;

namespace {

// What the app's render asked of UIManager.
std::mutex gViewsMu;
std::vector<Value> gViewCalls;
int gBatches = 0;

class UIManager : public script_bridge::NativeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods() {
    using script_bridge::exportMethodAcceptingAnyArguments;
    return {
        exportMethodAcceptingAnyArguments("", "createView:(number)tag viewName:(string)name rootTag:(number)root "
                                          "props:(map)props",
                                          &UIManager::createView),
        exportMethodAcceptingAnyArguments("", "updateView:(number)tag viewName:(string)name props:(map)props",
                                          &UIManager::updateView),
        exportMethodAcceptingAnyArguments("", "setChildren:(number)tag children:(array)children",
                                          &UIManager::setChildren),
        exportMethodAcceptingAnyArguments("", "manageChildren:(number)tag a:(array)a b:(array)b c:(array)c "
                                          "d:(array)d e:(array)e",
                                          &UIManager::manageChildren),
    };
  }
  void createView(std::optional<double> tag, std::optional<std::string> name, std::optional<double> root, Value props) {
    record({"createView", tag.value_or(-1), name.value_or(""), root.value_or(-1), props});
  }
  void updateView(std::optional<double> tag, std::optional<std::string> name, Value props) {
    record({"updateView", tag.value_or(-1), name.value_or(""), props});
  }
  void setChildren(std::optional<double> tag, Value children) { record({"setChildren", tag.value_or(-1), children}); }
  void manageChildren(std::optional<double> tag, Value, Value, Value, Value, Value) {
    record({"manageChildren", tag.value_or(-1)});
  }
  void batchDidComplete() override {
    std::lock_guard lock(gViewsMu);
    ++gBatches;
  }

 private:
  static void record(Value call) {
    std::lock_guard lock(gViewsMu);
    gViewCalls.push_back(std::move(call));
  }
};
VEXARI_EXPORT_MODULE(UIManager)

std::string buildFile(const std::string& name) {
  return std::string(std::getenv("VEXARI_BUILD_DIR")) + "/" + name;
}

class ReactNativeBundleTest : public ::testing::Test {
 protected:
  void start(const std::string& bundle, Value config, Value launchOptions = nullptr) {
    context_ = std::make_shared<runtime::BridgeContext>();
    context_->bundleURL = platform::fileURLForPath(buildFile(bundle));
    context_->launchOptions = launchOptions;
    registry_ = runtime::makeModuleRegistry(context_);
    runtime_ = std::make_unique<runtime::ScriptRuntime>(registry_, launchOptions, context_);
    runtime_->evaluate("globalThis.RN_TEST = " + config.dump() + ";", "config.js");
    runtime_->loadAndRun(context_->bundleURL, "vexari", nullptr);
  }
  void TearDown() override { runtime_.reset(); }

  // The JSON of the first "RN <step> " line, waiting for it.
  Value step(const std::string& name) {
    const std::string prefix = "RN " + name + " ";
    if (!log_.waitFor(prefix, std::chrono::seconds(30))) {
      ADD_FAILURE() << "no \"" << prefix << "\" line; the log has:\n" << joined();
      return nullptr;
    }
    for (const auto& t : log_.texts()) {
      if (t.rfind(prefix, 0) == 0) return Value::parse(t.substr(prefix.size()));
    }
    return nullptr;
  }
  std::string joined() {
    std::string all;
    for (const auto& t : log_.texts()) all += t + "\n";
    return all;
  }

  vexari::testing::LogCapture log_;
  std::shared_ptr<runtime::BridgeContext> context_;
  std::shared_ptr<script_bridge::ModuleRegistry> registry_;
  std::unique_ptr<runtime::ScriptRuntime> runtime_;
};

TEST_F(ReactNativeBundleTest, AProductionBundleStartsAndRendersThroughTheBridge) {
  start("rn-app/main.jsbundle", Value{{"encryptKey", "k3y-for-rn-0123"}, {"appKey", "secret"}});
  const Value mounted = step("mounted");
  EXPECT_EQ(mounted, Value::parse(R"({"props":{"rootTag":1},"platform":"ios"})"));
  // The first render: views made children first, the top one set as the root's (tag 1) child.
  std::lock_guard lock(gViewsMu);
  std::set<std::string> kinds;
  bool rootSet = false;
  for (const Value& call : gViewCalls) {
    if (call[0] == "createView") {
      kinds.insert(call[2].get<std::string>());
      EXPECT_EQ(call[3], 1) << call.dump();
    }
    if (call[0] == "setChildren" && call[1] == 1) rootSet = true;
  }
  EXPECT_TRUE(kinds.count("RCTRawText")) << joined();
  EXPECT_TRUE(kinds.count("RCTView"));
  EXPECT_TRUE(rootSet);
  EXPECT_GT(gBatches, 0);
}

}  // namespace
