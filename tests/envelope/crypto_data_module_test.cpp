// CryptoDataModule through the module registry, as the script runtime calls it: arguments
// as script values, completion through callbacks and promises, on the module's own queue.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "envelope/crypto_data_module.h"
#include "envelope_fixtures.h"
#include "script_bridge/module_registry.h"
#include "support/test_support.h"

using namespace vexari;
using namespace vexari::envelope;
using namespace vexari::testing;
using namespace vexari::script_bridge;

namespace {

// Its 32 characters give a key length the cipher accepts; the "short-key" case in
// EncipheringFailuresUseTheFixedTexts relies on a length it does not accept.
constexpr char kEncryptKey[] = "EncryptKey-0123456789abcdefghijk";  // 32 characters
constexpr char kAppKey[] = "app-key-secret";

// What a method handed back: a callback's argument list, a resolved value, or a rejection.
struct Outcome {
  // One of "callback", "resolve" or "reject", set by whichever completion call() wired up; it
  // stays empty when call() fails, so any later check on kind fails too.
  std::string kind;
  Value value;
  std::string code, message;
  // Only a rejection fills code, message and error; the other kinds leave them default.
  ErrorObject error;
};

// One registry serves every test in the suite, so keys set through initKeys stay in force for
// later calls until a test sets them again.
class CryptoModule : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ModuleRegistry> registry;
  static void SetUpTestSuite() { registry = std::make_unique<ModuleRegistry>(); }
  static void TearDownTestSuite() { registry.reset(); }

  // Looks up the descriptor, builds an Invocation whose completion matches the method's form,
  // invokes it, then blocks until one completion fills the shared promise or 30 seconds pass.
  static Outcome call(const std::string& method, std::vector<Value> args) {
    const auto* module = registry->module("CryptoDataModule");
    const auto* d = module ? module->method(method) : nullptr;
    if (d == nullptr) {
      ADD_FAILURE() << "no method " << method;
      return {};
    }
    // Shared ownership keeps the promise alive inside the completion lambdas, which run on the
    // module's queue and may fire after a timed-out call has returned.
    auto delivered = std::make_shared<std::promise<Outcome>>();
    Invocation inv;
    inv.args = std::move(args);
    if (d->form == MethodDescriptor::Form::Callback) {
      inv.callback = Callback::make([delivered](Value v) {
        delivered->set_value(Outcome{"callback", std::move(v), {}, {}, {}});
      });
    } else {
      inv.promise = Promise::make(
          [delivered](Value v) {
            delivered->set_value(Outcome{"resolve", std::move(v), {}, {}, {}});
          },
          [delivered](std::string code, std::string message, ErrorObject e) {
            delivered->set_value({"reject", nullptr, code, message, e});
          });
    }
    auto future = delivered->get_future();
    // An empty text from invoke means the registry accepted the call; the result only arrives
    // later through the completion, so the wait below is still needed.
    EXPECT_EQ(registry->invoke("CryptoDataModule", method, std::move(inv)), "");
    // The bound turns a method that never completes into a test failure instead of a hung run.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << method << " settled nothing";
      return {};
    }
    return future.get();
  }

  // ASSERT_EQ here only returns from this helper, so a failed key setup lets the calling test
  // carry on and fail at its own checks.
  static void initKeys(Value encryptKey, Value appKey) {
    const Outcome o = call("initKeys", {std::move(encryptKey), std::move(appKey)});
    ASSERT_EQ(o.kind, "callback");
  }

  // The error object of a rejection carries the same fixed domain, code and userInfo whatever went
  // wrong; only code and message tell the failures apart.
  static void expectModuleRejection(const Outcome& o, const char* code, const char* message) {
    EXPECT_EQ(o.kind, "reject");
    EXPECT_EQ(o.code, code);
    EXPECT_EQ(o.message, message);
    EXPECT_EQ(o.error.domain, "sadsa");
    EXPECT_EQ(o.error.code, 1);
    EXPECT_EQ(o.error.userInfo, (Value{{"a", "asd"}}));
  }

  // The reference's signature check and deciphering of a signed set; answers the JSON.
  static Value openWithReference(const Value& set, const std::string& secret, const std::string& key) {
    // A signed set has exactly three entries: data, timestamp and sign; the signature covers the
    // secret, the data and the timestamp.
    EXPECT_EQ(set.size(), 3u) << set.dump();
    const std::string data = set.value("data", ""), timestamp = set.value("timestamp", "");
    EXPECT_EQ(set.value("sign", ""), reference({"sign", secret, data, timestamp}));
    // Parsing with exceptions off yields a discarded value on bad text, so a garbled result fails
    // the comparison in the caller instead of throwing.
    return Value::parse(reference({"open", key}, data), nullptr, false);
  }
};

// Checks the class is listed, has an empty module name, needs no main-queue setup, runs on its own
// queue, exports no constants, and declares the six methods in this order with these selectors,
// forms and argument names, none synchronous.
TEST_F(CryptoModule, RegistersItselfWithSixAsynchronousMethods) {
  bool registered = false;
  for (const auto& cls : ModuleRegistry::moduleClasses()) registered |= cls.className == "CryptoDataModule";
  EXPECT_TRUE(registered);
  const auto* module = registry->module("CryptoDataModule");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(CryptoDataModule::moduleName(), "");
  EXPECT_FALSE(CryptoDataModule::requiresMainQueueSetup());
  EXPECT_EQ(module->queue->label(), "com.vexari.module.CryptoDataModule");  // the runtime's own queue
  EXPECT_EQ(module->constants, Value::object());
  struct Expected {
    const char* jsName;
    const char* selector;
    MethodDescriptor::Form form;
    std::vector<std::string> argNames;
  } expected[] = {
      {"initKeys", "initKeys::callback:", MethodDescriptor::Form::Callback, {"encryptKey", "appKey", "callback"}},
      {"iOSEncryptWith", "iOSEncryptWith:callback:", MethodDescriptor::Form::Callback, {"jsondata", "callback"}},
      {"iOSDecryptWith", "iOSDecryptWith:callback:", MethodDescriptor::Form::Callback, {"jsondata", "callback"}},
      {"iOSEncryptWithPromise",
       "iOSEncryptWithPromise:resolve:reject:",
       MethodDescriptor::Form::Promise,
       {"jsondata", "resolve", "reject"}},
      {"iOSDecryptWithPromise",
       "iOSDecryptWithPromise:resolve:reject:",
       MethodDescriptor::Form::Promise,
       {"jsondata", "resolve", "reject"}},
      {"getImageDataWithFileWithPromise",
       "getImageDataWithFileWithPromise:resolve:reject:",
       MethodDescriptor::Form::Promise,
       {"jsondata", "resolve", "reject"}},
  };
  // Asserting the count first keeps the indexed loop below from reading past the descriptor list.
  ASSERT_EQ(module->methods.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& m = module->methods[i];
    EXPECT_EQ(m.jsName, expected[i].jsName);
    EXPECT_EQ(m.selector, expected[i].selector);
    EXPECT_EQ(m.form, expected[i].form);
    EXPECT_EQ(m.argNames, expected[i].argNames);
    EXPECT_FALSE(m.isSync);
  }
}

TEST_F(CryptoModule, InitKeysAlwaysReportsSuccess) {
  // The same report is expected for null, empty and real keys alike: initKeys never inspects what
  // it is given before answering.
  const Value report = Value::array({nullptr, {{"result", "success"}, {"state", "init"}, {"data", {"初始化成功"}}}});
  for (const auto& [encryptKey, appKey] :
       {std::pair<Value, Value>{nullptr, nullptr}, {"", ""}, {kEncryptKey, kAppKey}}) {
    const Outcome o = call("initKeys", {encryptKey, appKey});
    EXPECT_EQ(o.kind, "callback");
    EXPECT_EQ(o.value.dump(), report.dump());  // entries in order
  }
}

TEST_F(CryptoModule, KeysLandCrossedAndEveryValueReachesTheEnvelope) {
  initKeys(kEncryptKey, kAppKey);
  // The parameters cover every JSON kind, non-ASCII text, an empty list and a value with URL
  // separators, so any value the envelope drops or alters shows up in the comparison.
  const Value params = Value::parse(R"({"page":2,"ratio":0.25,"vip":true,"tag":null,
      "filter":{"genre":["动作","comedy"]},"ids":[],"q":"a&b=c"})");

  const Outcome cb = call("iOSEncryptWith", {params});
  ASSERT_EQ(cb.kind, "callback");
  ASSERT_TRUE(cb.value.is_array() && cb.value.size() == 2 && cb.value[0].is_null()) << cb.value.dump();
  // The script's appKey signs and its encryptKey enciphers.
  EXPECT_EQ(openWithReference(cb.value[1], kAppKey, kEncryptKey), params);

  const Outcome p = call("iOSEncryptWithPromise", {params});
  ASSERT_EQ(p.kind, "resolve");
  // The callback form answers [null, set]; the promise form resolves with the set itself.
  ASSERT_TRUE(p.value.is_object()) << "resolves with the bare map";
  EXPECT_EQ(openWithReference(p.value, kAppKey, kEncryptKey), params);

  const Outcome empty = call("iOSEncryptWith", {Value::object()});
  // An empty map enciphers "{}", two bytes: 32 IV digits plus 2 digits per byte gives 32 + 2 × 2 =
  // 36.
  EXPECT_EQ(empty.value[1].value("data", "").size(), 36u);
  EXPECT_EQ(openWithReference(empty.value[1], kAppKey, kEncryptKey), Value::object());
  // A null argument is treated like an empty map: the opened JSON is {}.
  const Outcome null = call("iOSEncryptWithPromise", {nullptr});
  EXPECT_EQ(openWithReference(null.value, kAppKey, kEncryptKey), Value::object());
}

TEST_F(CryptoModule, EncipheringFailuresUseTheFixedTexts) {
  // Two ways to fail enciphering: a cipher key of unusable length, and a NaN that JSON cannot
  // carry. initKeys runs per case, so the short key does not carry over into the NaN case.
  for (const auto& [keys, params] : {std::pair<Value, Value>{{"short-key", kAppKey}, Value{{"a", 1}}},
                                     {{kEncryptKey, kAppKey}, Value{{"a", std::nan("")}}}}) {
    SCOPED_TRACE(keys.dump());
    initKeys(keys[0], keys[1]);
    const Outcome cb = call("iOSEncryptWith", {params});
    EXPECT_EQ(cb.kind, "callback");
    EXPECT_EQ(cb.value, Value::array({nullptr, "error-ios-iOSEncryptWith"}));
    expectModuleRejection(call("iOSEncryptWithPromise", {params}), "error-ios-iOSEncryptWith", "没有加密事件");
  }
}

TEST_F(CryptoModule, DecipheringFormsAndTheirShapes) {
  initKeys(kEncryptKey, kAppKey);
  const std::string text = R"({"code":0,"msg":"好的"})";
  // A fixed IV makes the envelope the same on every run; its lower-case form checks that the
  // reader accepts either case.
  const std::string envelope = reference({"seal", kEncryptKey, "0fabf4db4fc9e28984e52b5d08b5f9df", "lower"}, text);
  // Only "data" is read; the second response shows that other fields alongside it are ignored.
  for (const Value& response : {Value{{"data", envelope}}, Value{{"code", 200}, {"data", envelope}, {"extra", {1}}}}) {
    const Outcome cb = call("iOSDecryptWith", {response});
    EXPECT_EQ(cb.kind, "callback");
    EXPECT_EQ(cb.value, Value::array({nullptr, text}));
    const Outcome p = call("iOSDecryptWithPromise", {response});
    EXPECT_EQ(p.kind, "resolve");
    EXPECT_EQ(p.value, Value::array({nullptr, text})) << "a list, not the bare text";
  }

  // The key is still 32 characters, so the cipher accepts it; it differs only in its last
  // character, and the outcome is the fixed failure reply rather than garbled text.
  initKeys("EncryptKey-0123456789abcdefghijX", kAppKey);  // a wrong key
  const Value response{{"data", envelope}};
  EXPECT_EQ(call("iOSDecryptWith", {response}).value, Value::array({nullptr, "error-ios-iOSDecryptWith"}));
  expectModuleRejection(call("iOSDecryptWithPromise", {response}), "error-ios-iOSDecryptWith", "没有解密事件");
}

// The promise form prints the cipher text it read, which shows the reader's text view of
// "data"; the callback form prints nothing.
TEST_F(CryptoModule, OnlyThePromiseFormPrintsTheCipherText) {
  initKeys(kEncryptKey, kAppKey);
  // hexOf turns the 16 IV characters into the 32 hex digits the reference expects.
  const std::string envelope = reference({"seal", kEncryptKey, hexOf("0123456789ABCDEF")}, "hello");
  {
    // The capture ends with this block, so the callback's silence is judged apart from the promise
    // cases below.
    StdoutCapture out;
    EXPECT_EQ(call("iOSDecryptWith", {Value{{"data", envelope}}}).value[1], "hello");
    EXPECT_EQ(out.text(), "");
  }
  // A number or boolean is printed as its text and then read as hex: "123" gives only two bytes,
  // too few for a 16-byte IV, so it rejects. Null, objects, lists and a missing "data" print an
  // empty line and decipher the empty text.
  struct Case {
    Value response;
    std::string line;
    const char* kind;
  } cases[] = {
      {Value{{"data", envelope}}, envelope, "resolve"}, {Value{{"data", 123}}, "123", "reject"},
      {Value{{"data", true}}, "true", "reject"},        {Value{{"data", false}}, "false", "reject"},
      {Value{{"data", nullptr}}, "", "resolve"},  // the empty text deciphers to the empty text
      {Value{{"data", {{"x", 1}}}}, "", "resolve"},     {Value{{"data", {"A"}}}, "", "resolve"},
      {Value{{"other", envelope}}, "", "resolve"},      {Value(), "", "resolve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.dump());
    StdoutCapture out;
    EXPECT_EQ(call("iOSDecryptWithPromise", {c.response}).kind, c.kind);
    EXPECT_EQ(out.text(), c.line + "\n");
  }
}

// The image key comes only from VEXARI_IMAGE_KEY, so the unrelated cipher key set through initKeys
// has no effect on the outcome.
TEST_F(CryptoModule, ProtectedImagesResolveWithThePathOrReject) {
  constexpr char kImageKey[] = "k3y0f1mag3s4b5c6d7e8f9g0h1i2j3k4";
  ScopedEnv key("VEXARI_IMAGE_KEY", kImageKey);
  initKeys("unrelated-cipher-key-0123456789a", "x");  // the image key does not depend on these
  TempDir dir;
  const auto path = (dir / "poster.jpg").string();
  // The string is built with an explicit length because the image bytes contain NULs.
  const std::string image = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + "pixels";
  writeFile(path, reference({"seal", kImageKey, "00112233445566778899aabbccddeeff"}, image));
  const Outcome ok = call("getImageDataWithFileWithPromise", {path});
  EXPECT_EQ(ok.kind, "resolve");
  EXPECT_EQ(ok.value, Value::array({nullptr, path}));
  EXPECT_TRUE(readFile(path) == image);

  // The deciphered file is no longer an envelope, so a second call rejects; none of the three
  // failures touches the file.
  for (const Value& bad : {Value((dir / "missing.jpg").string()), Value(nullptr), Value(path) /* now plain */}) {
    expectModuleRejection(call("getImageDataWithFileWithPromise", {bad}), "error-ios-iOSDecryptWith", "没有解密事件");
  }
  EXPECT_TRUE(readFile(path) == image);
}

}  // namespace
