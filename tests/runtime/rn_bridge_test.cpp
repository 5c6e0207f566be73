// React Native's bridge with a real app bundled by Metro (tests/runtime/rn_app, built by the
// test build as a production and a development bundle): the app's own JavaScript calls the
// shell's modules, timers, Linking, AppState, Dimensions and fetch, and renders through
// UIManager. A recording UIManager stands in for the view module here; the view module has
// tests of its own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "envelope/envelope_fixtures.h"
#include "platform/app/ui.h"
#include "platform/net/url_text.h"
#include "platform/threads/application_loop.h"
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
        exportMethodAcceptingAnyArguments("",
                                          "createView:(number)tag viewName:(string)name rootTag:(number)root "
                                          "props:(map)props",
                                          &UIManager::createView),
        exportMethodAcceptingAnyArguments("", "updateView:(number)tag viewName:(string)name props:(map)props",
                                          &UIManager::updateView),
        exportMethodAcceptingAnyArguments("", "setChildren:(number)tag children:(array)children",
                                          &UIManager::setChildren),
        exportMethodAcceptingAnyArguments("",
                                          "manageChildren:(number)tag a:(array)a b:(array)b c:(array)c "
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

  // The first logged text that starts with `prefix`, waiting for it while turning the main
  // queue (some modules answer there).
  std::optional<std::string> lineStarting(const std::string& prefix,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::optional<std::string> found;
    platform::runMainQueueUntil(
        [&] {
          for (const auto& t : log_.texts()) {
            if (t.rfind(prefix, 0) == 0) {
              found = t;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  // The JSON of the first "RN <step> " line, waiting for it.
  Value step(const std::string& name) {
    const std::string prefix = "RN " + name + " ";
    auto line = lineStarting(prefix);
    if (!line) {
      ADD_FAILURE() << "no \"" << prefix << "\" line; the log has:\n" << joined();
      return nullptr;
    }
    return Value::parse(line->substr(prefix.size()));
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
  // The first render: views made children first, the top one set as the root's (tag 1) child,
  // on UIManager's queue, which may still be at it.
  auto rootSet = [] {
    std::lock_guard lock(gViewsMu);
    return std::any_of(gViewCalls.begin(), gViewCalls.end(),
                       [](const Value& c) { return c[0] == "setChildren" && c[1] == 1; });
  };
  ASSERT_TRUE(vexari::testing::eventually(rootSet)) << joined();
  std::lock_guard lock(gViewsMu);
  std::set<std::string> kinds;
  for (const Value& call : gViewCalls) {
    if (call[0] != "createView") continue;
    kinds.insert(call[2].get<std::string>());
    EXPECT_EQ(call[3], 1) << call.dump();
    if (call[2] == "RCTRawText") {
      EXPECT_EQ(call[4]["text"], "vexari test app");
    }
  }
  EXPECT_TRUE(kinds.count("RCTRawText")) << joined();
  EXPECT_TRUE(kinds.count("RCTView"));
  EXPECT_GT(gBatches, 0);
}

// A local origin for fetch: GET /hello answers JSON with a header, POST /echo its body.
class Origin {
 public:
  Origin() {
    server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Origin", "vexari-test");
      res.set_content(Value{{"x", req.get_param_value("x")}, {"sent", req.get_header_value("X-Test")}}.dump(),
                      "application/json");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain; charset=utf-8");
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Origin() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

constexpr const char* kCipherKey = "k3y-for-rn-01234";  // 16 characters: AES-128
constexpr const char* kSigningSecret = "signing-secret-of-the-rn-test";

TEST_F(ReactNativeBundleTest, TheAppReachesTheShellsModulesTimersLinkingAndFetch) {
  Origin origin;
  const Value request = {{"user", "张三"}, {"n", 1}, {"ok", true}, {"list", {1, "a"}}};
  const std::string responseText = R"({"code":0,"msg":"你好"})";
  const std::string response =
      vexari::testing::reference({"seal", kCipherKey, "30313233343536373839414243444546"}, responseText);
  start("rn-app/main.jsbundle",
        Value{{"encryptKey", kCipherKey},
              {"appKey", kSigningSecret},
              {"request", request},
              {"response", response},
              {"origin", origin.url()}},
        Value{{"url", "vexari://launched?by=test"}});

  EXPECT_EQ(step("constants"), Value::parse(R"({"channel":"self","via":"agent"})"));
  EXPECT_EQ(step("initKeys"), Value::parse(R"([null,{"result":"success","state":"init","data":["初始化成功"]}])"));
  // The signed set, checked with the independent reference: its envelope opens to the
  // request's JSON, and its signature is the one the reference computes.
  const Value signed_ = step("encryptPromise")["resolved"];
  ASSERT_TRUE(signed_.is_object()) << joined();
  const std::string data = signed_["data"].get<std::string>();
  EXPECT_EQ(Value::parse(vexari::testing::reference({"open", kCipherKey}, data)), request);
  EXPECT_EQ(signed_["sign"].get<std::string>(),
            vexari::testing::reference({"sign", kSigningSecret, data, signed_["timestamp"].get<std::string>()}));
  EXPECT_EQ(step("decrypt"), Value::array({nullptr, responseText}));
  // A rejection carries what a plain script's does.
  EXPECT_EQ(step("decryptWrongKeyPromise"),
            Value::parse(R"({"rejected":{"message":"没有解密事件","code":"error-ios-iOSDecryptWith","domain":"sadsa",)"
                         R"("nativeCode":1,"userInfo":{"a":"asd"}}})"));

  // Timers: only what deadlines decide. Immediates run before any timer; the cleared one never.
  const Value order = step("timers");
  ASSERT_TRUE(order.is_array());
  std::vector<std::string> seen = order.get<std::vector<std::string>>();
  EXPECT_EQ(seen.front(), "immediate");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "tick"), 3);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "cancelled"), 0);
  EXPECT_LT(std::find(seen.begin(), seen.end(), "timeout 0"), std::find(seen.begin(), seen.end(), "tick"));
  EXPECT_NE(std::find(seen.begin(), seen.end(), "frame"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "timeout 30"), seen.end());

  EXPECT_EQ(step("fetch"), Value::parse(R"({"status":200,"header":"vexari-test","body":{"x":"1","sent":"yes"}})"));
  EXPECT_EQ(step("fetchPost"), Value::parse(R"({"status":200,"body":"text/plain|text body"})"));
  EXPECT_EQ(step("fetchRefused"), Value::parse(R"({"name":"TypeError","message":"Network request failed"})"));
  EXPECT_EQ(step("initialURL"), "vexari://launched?by=test");

  const Value ready = step("ready");
  EXPECT_EQ(ready["appState"], "active");
  EXPECT_EQ(ready["window"], Value::parse(R"({"width":390,"height":844,"scale":1,"fontScale":1})"));
  EXPECT_EQ(ready["isRTL"], false);
  // The asset resolves beside the file:// bundle, where Metro put it.
  const std::string assetURI = ready["asset"]["uri"].get<std::string>();
  EXPECT_EQ(assetURI, platform::fileURLForPath(buildFile("rn-app/assets/_tests/runtime/rn_app/pixel.png")))
      << ready.dump();
  EXPECT_EQ(ready["asset"]["width"], 3);

  // Later links, the app's state and the window's size reach the app's listeners.
  runtime_->emit("url", Value{{"url", "vexari://later"}});
  EXPECT_EQ(step("url"), "vexari://later");
  platform::UIApplication::shared().setApplicationState(platform::UIApplication::State::Inactive);
  EXPECT_EQ(step("appState"), "inactive");
  platform::UIApplication::shared().setApplicationState(platform::UIApplication::State::Active);
  platform::UIWindow window(platform::UIScreen::main().bounds());
  window.makeKeyAndVisible();
  window.setFrame(platform::Rect{0, 0, 800, 600});
  EXPECT_EQ(step("dimensions"), Value::parse(R"({"width":800,"height":600,"scale":1,"fontScale":1})"));
}

TEST_F(ReactNativeBundleTest, AnUncaughtErrorIsReportedWithItsStack) {
  // Production: the error, its stack frame by frame, and the app's end (here, with no loop
  // running, only its line).
  start("rn-app/main.jsbundle", Value{{"throwLater", true}, {"encryptKey", kCipherKey}, {"appKey", "s"}});
  auto fatal = lineStarting("fatal JavaScript error: ");
  ASSERT_TRUE(fatal) << joined();
  EXPECT_EQ(*fatal, "fatal JavaScript error: Error: thrown by the test app");
  auto frame = lineStarting("    at ");
  ASSERT_TRUE(frame) << joined();
  EXPECT_NE(frame->find("rn-app/main.jsbundle:"), std::string::npos) << *frame;
  EXPECT_TRUE(lineStarting("the app ends: a fatal JavaScript error stopped its production bundle"));
  EXPECT_FALSE(context_->developmentBundle.load());
}

TEST_F(ReactNativeBundleTest, TheDevelopmentBundleRunsAndGoesOnAfterAnError) {
  // The same app with React Native's development checks (LogBox, warnings, the dev modules,
  // a WebSocket to the tools' port that nobody answers): it runs, and an error is logged with
  // its stack without ending it.
  start("rn-app-dev/main.jsbundle", Value{{"throwLater", true}, {"encryptKey", kCipherKey}, {"appKey", "s"}});
  EXPECT_EQ(step("initKeys"), Value::parse(R"([null,{"result":"success","state":"init","data":["初始化成功"]}])"));
  EXPECT_TRUE(lineStarting("error: Error: thrown by the test app")) << joined();
  // Its stack reaches the log too, though React Native's development tools keep errors to
  // themselves.
  EXPECT_TRUE(lineStarting("fatal JavaScript error: Error: thrown by the test app")) << joined();
  auto frame = lineStarting("    at ");
  ASSERT_TRUE(frame) << joined();
  EXPECT_NE(frame->find("rn-app-dev/main.jsbundle:"), std::string::npos) << *frame;
  EXPECT_TRUE(context_->developmentBundle.load());
  runtime_->emit("url", Value{{"url", "vexari://after-the-error"}});
  EXPECT_EQ(step("url"), "vexari://after-the-error");
  EXPECT_FALSE(lineStarting("the app ends", std::chrono::milliseconds(100)));
}

// Calls a script makes straight into the bridge, past React Native's own JavaScript, as a
// broken or hostile bundle could. Each is refused with an error the script sees
// (console.error), and the bridge goes on.
TEST_F(ReactNativeBundleTest, BadCallsAreRefusedAndTheAppGoesOn) {
  start("rn-app/main.jsbundle", Value{{"encryptKey", kCipherKey}, {"appKey", "s"}});
  step("ready");
  runtime_->evaluate(R"JS(
    const config = __fbBatchedBridgeConfig.remoteModuleConfig;
    const id = (name) => config.findIndex((m) => m[0] === name);
    const method = (module, name) => config[id(module)][2].indexOf(name);
    const crypto = id('CryptoDataModule'), initKeys = method('CryptoDataModule', 'initKeys');
    const flush = (calls) => nativeFlushQueueImmediate([calls.map((c) => c[0]), calls.map((c) => c[1]),
                                                        calls.map((c) => c[2]), 0]);
    flush([[999, 0, []]]);
    flush([[crypto, 999, []]]);
    flush([[crypto, initKeys, ['only one']]]);
    flush([[crypto, initKeys, [1, 2, 77]]]);
    flush([[crypto, initKeys, ['k', 'a', 'not an id']]]);
    // Two calls that name the same callback id: the second is refused.
    flush([[crypto, initKeys, ['0123456789abcdef', 'a', 90001]], [crypto, initKeys, ['0123456789abcdef', 'a', 90001]]]);
    flush([[crypto, initKeys, ['k', () => 1, 90003]]]);
    nativeFlushQueueImmediate('not a queue');
    nativeFlushQueueImmediate([[1, 2], [1], [[]], 0]);
    const huge = [];
    huge.length = 2000000;
    nativeFlushQueueImmediate([huge, huge, huge, 0]);
    // A flush from inside the reading of a queue (a getter) waits for that reading to end.
    const sneaky = {};
    Object.defineProperty(sneaky, 'x', {enumerable: true, get() {
      flush([[998, 1, []]]);
      return 1;
    }});
    flush([[id('RNJSToNative'), method('RNJSToNative', 'iosChat'), [sneaky, 90005, 90006]]]);
    try {
      nativeCallSyncHook(crypto, initKeys, ['k', 'a']);
      console.log('SYNC not refused');
    } catch (e) {
      console.log('SYNC ' + e.message);
    }
    console.log('SYNC scheme ' + nativeCallSyncHook(id('Appearance'), method('Appearance', 'getColorScheme'), []));
  )JS",
                     "bad-calls.js");
  const std::vector<std::string> refusals = {
      "error: native module id 999 does not exist; the call was not made",
      "error: native module CryptoDataModule has no method id 999; the call was not made",
      "error: CryptoDataModule.initKeys was called with 1 arguments but expects 3 arguments. If you haven't changed "
      "this method yourself, this usually means that your versions of the native code and JavaScript code are out of "
      "sync. Updating both should make this error go away.",
      "error: CryptoDataModule.initKeys: argument 1 (encryptKey) must be a string, got a number",
      "error: CryptoDataModule.initKeys: argument 3 must be a callback id; the call was not made",
      "error: CryptoDataModule.initKeys: callback id 90001 is already waiting for another native call; the call was "
      "not made",
      "error: CryptoDataModule.initKeys: argument 2 is a function cannot be passed to native code here; the call was "
      "not made",
      "error: the native call queue handed over is not [moduleIDs, methodIDs, params, callID]; its calls were not made",
      "error: the native call queue handed over has lists of different lengths; its calls were not made",
      "error: the native call queue handed over holds 2000000 calls, more than 1048576 at once; its calls were not "
      "made",
      "error: native module id 998 does not exist; the call was not made",
  };
  for (const auto& refusal : refusals) {
    EXPECT_TRUE(lineStarting(refusal, std::chrono::seconds(10))) << refusal << "\n" << joined();
  }
  EXPECT_EQ(lineStarting("SYNC ").value_or(""),
            "SYNC CryptoDataModule.initKeys is not a synchronous method: call it without waiting for its value");
  EXPECT_TRUE(lineStarting("SYNC scheme light") || lineStarting("SYNC scheme dark"));
  // The first of the two calls with one id went through, and the app still answers.
  runtime_->emit("url", Value{{"url", "vexari://still-running"}});
  EXPECT_EQ(step("url"), "vexari://still-running");
  EXPECT_TRUE(vexari::testing::eventually([&] { return runtime_->pendingCompletions() == 0; }));
}

}  // namespace
