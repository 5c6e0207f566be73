// The script runtime with a real engine: scripts call a test module through NativeModules.
#include "runtime/script_runtime.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/net/url_text.h"
#include "platform/threads/dispatch_queue.h"
#include "script_bridge/module_registry.h"
#include "support/test_support.h"

using namespace vexari;
using script_bridge::Value;

namespace {

// What scripts handed the test module, by name.
std::mutex gMu;
// Filled by TestEcho::echo under gMu and keyed by the name the script passed, so a later echo with
// the same name overwrites the earlier value; it is global, so values stay from one test to the
// next.
std::map<std::string, Value> gReceived;

// Scripts reach this module as NativeModules.TestEcho; each method runs when a script calls it,
// and its completions settle the script's promise or call its callback.
class TestEcho : public script_bridge::NativeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  // The typed parts of each signature are what the runtime checks before a call is made: echo(5,
  // 1) is refused with "argument 1 (name) must be a string, got a number". A resolve/reject pair
  // makes the script side return a Promise, and a callback takes the script's last function
  // argument.
  static std::vector<script_bridge::MethodDescriptor> exportedMethods() {
    using script_bridge::exportMethod;
    return {
        exportMethod("", "echo:(string)name :(any)value resolve:(resolve)resolve reject:(reject)reject",
                     &TestEcho::echo),
        exportMethod("", "fail:(string)code resolve:(resolve)resolve reject:(reject)reject", &TestEcho::fail),
        exportMethod("", "callMe:(any)a :(any)b callback:(callback)callback", &TestEcho::callMe),
        exportMethod("", "sequence:(number)n resolve:(resolve)resolve reject:(reject)reject", &TestEcho::sequence),
        exportMethod("", "forget:(any)x resolve:(resolve)resolve reject:(reject)reject", &TestEcho::forget),
        exportMethod("", "forgetCallback:(any)x callback:(callback)callback", &TestEcho::forgetCallback),
        exportMethod("", "tellMe:(number)n", &TestEcho::tellMe),
    };
  }
  // These show up as read-only properties of NativeModules.TestEcho: a strict-mode assignment to
  // answer throws a TypeError and the value stays 42.
  script_bridge::Value constantsToExport() override { return {{"answer", 42}, {"name", "echo"}}; }

  // The value is copied into gReceived before it is moved into resolve, so native code and the
  // script each get to check it.
  void echo(std::optional<std::string> name, Value value, script_bridge::Resolve resolve, script_bridge::Reject) {
    {
      std::lock_guard lock(gMu);
      gReceived[name.value_or("")] = value;
    }
    resolve(std::move(value));
  }
  // The script sees an Error whose code is this first argument, with domain "test.domain",
  // nativeCode 7 and userInfo {"k":"v"}.
  void fail(std::optional<std::string> code, script_bridge::Resolve, script_bridge::Reject reject) {
    reject(code.value_or(""), "it failed", script_bridge::ErrorObject{"test.domain", 7, {{"k", "v"}}});
  }
  // The one array reaches the script's callback as three arguments: callMe(1, 'x', cb) logs
  // CALLBACK [1,"x",null].
  void callMe(Value a, Value b, script_bridge::Callback callback) { callback(Value::array({a, b, nullptr})); }
  // A missing number resolves -1; the 10,000-promise test relies on each i coming back unchanged.
  void sequence(std::optional<double> n, script_bridge::Resolve resolve, script_bridge::Reject) {
    resolve(n.value_or(-1));
  }
  // Neither completion is ever called, so the runtime has to release them without their ever
  // settling.
  void forget(Value, script_bridge::Resolve, script_bridge::Reject) {}
  void forgetCallback(Value, script_bridge::Callback) {}
  // Sends n events "echoTick" with bodies {i} from its queue, then one "echoDone".
  void tellMe(std::optional<double> n) {
    // n is truncated to an int: tellMe(200) sends ticks 0 to 199 and then echoDone {n:200}, and
    // tellMe(2.5) would send two ticks.
    for (int i = 0; i < static_cast<int>(n.value_or(0)); ++i) sendEventWithName("echoTick", Value{{"i", i}});
    sendEventWithName("echoDone", Value{{"n", n.value_or(0)}});
  }
};
VEXARI_EXPORT_MODULE(TestEcho)

class ScriptRuntimeTest : public ::testing::Test {
 protected:
  // Builds a fresh registry and runtime. launchOptions is what Linking.getInitialURL answers;
  // SetUp passes null.
  void start(Value launchOptions = nullptr) {
    registry_ = std::make_shared<script_bridge::ModuleRegistry>();
    runtime_ = std::make_unique<runtime::ScriptRuntime>(registry_, std::move(launchOptions));
  }
  void SetUp() override { start(); }
  // Ends the runtime at the end of every test, so no script work carries over into the next test's
  // fixture.
  void TearDown() override { runtime_.reset(); }

  // Runs a script and waits for a log line that contains `marker`.
  void run(const std::string& source, const std::string& marker, const std::string& name = "test.js") {
    // The marker only has to appear somewhere in a line. If it never comes, the whole log is
    // printed.
    runtime_->evaluate(source, name);
    ASSERT_TRUE(log_.waitFor(marker)) << "no \"" << marker << "\" in the log; it has:\n" << joined();
  }
  // Returns the first captured line that starts with prefix, without waiting. The fallback text
  // makes a failed EXPECT_EQ show which prefix was missing.
  std::string line(const std::string& prefix) {
    for (const auto& t : log_.texts()) {
      if (t.rfind(prefix, 0) == 0) return t;
    }
    return "<no line starting with " + prefix + ">";
  }
  std::string joined() {
    std::string all;
    for (const auto& t : log_.texts()) all += t + "\n";
    return all;
  }

  vexari::testing::LogCapture log_;
  std::shared_ptr<script_bridge::ModuleRegistry> registry_;
  std::unique_ptr<runtime::ScriptRuntime> runtime_;
};

// Object.is tells -0 from 0 and NaN from NaN for numbers, and joining the keys compares key order
// as well as the key set.
TEST_F(ScriptRuntimeTest, ValuesRoundTripExactly) {
  // Each case goes to native code and back; the script compares what came back with what it
  // sent, and native code checks what it received.
  run(R"JS(
    function same(a, b) {
      if (typeof a === 'number') return Object.is(a, b);
      if (a === null || typeof a !== 'object') return a === b;
      if (Array.isArray(a) !== Array.isArray(b)) return false;
      const ka = Object.keys(a), kb = Object.keys(b);
      if (ka.join('\u0001') !== kb.join('\u0001')) return false;
      return ka.every(k => same(a[k], b[k]));
    }
    const cases = {
      emoji: '😀', lone: '\uD800x\uDC00', nul: 'a\u0000b', text: 'ünï',
      nan: NaN, inf: Infinity, ninf: -Infinity, negzero: -0, int: 42, float: 1.5, big: 2 ** 60,
      bool: true, nul2: null, list: [1, 'a', null, [2]], map: { z: 1, a: { c: [true] }, m: 'x' },
      holes: [1, , 3],
      // Maps and lists come back through JSON text when it carries them exactly, member by
      // member otherwise: both ways must give the same values.
      numbers: { z: -0, big: 2 ** 60, huge: 1e300, f: 0.1, tiny: 5e-324, neg: -7, list: [0.5, -0] },
      lonemap: { s: '\uDC00\uD800', t: 'ok', u: 'a', v: 'b', w: 'c' },
      nanlist: [1, NaN, -Infinity, 2, 3, 4, 5, 6, 7],
    };
    const results = [];
    Promise.all(Object.keys(cases).map(name =>
      NativeModules.TestEcho.echo(name, cases[name]).then(back => { if (!same(cases[name], back)) results.push(name); })))
      .then(() => NativeModules.TestEcho.echo('undef', undefined))
      .then(back => { if (back !== null) results.push('undef'); })
      .then(() => console.log('ROUNDTRIP mismatches=[' + results.join(',') + ']'));
  )JS",
      "ROUNDTRIP");
  // holes is the only mismatch because [1, , 3] comes back as [1, null, 3].
  EXPECT_EQ(line("ROUNDTRIP"), "ROUNDTRIP mismatches=[holes]");  // a hole comes back as null

  std::lock_guard lock(gMu);
  // The emoji's surrogate pair arrives as one four-byte UTF-8 sequence.
  EXPECT_EQ(gReceived["emoji"], "\xF0\x9F\x98\x80");
  // Each lone surrogate takes three bytes of its own, so "x" sits between two three-byte groups,
  // seven bytes in all.
  EXPECT_EQ(gReceived["lone"], "\xED\xA0\x80x\xED\xB0\x80");  // lone surrogates kept, not paired
  // The expected string is built with an explicit length of 3, because built from a C string it
  // would end at the NUL.
  EXPECT_EQ(gReceived["nul"].get<std::string>(), std::string("a\0b", 3));
  EXPECT_EQ(gReceived["text"], "ünï");
  EXPECT_TRUE(std::isnan(gReceived["nan"].get<double>()));
  EXPECT_EQ(gReceived["inf"].get<double>(), INFINITY);
  EXPECT_TRUE(std::signbit(gReceived["negzero"].get<double>()));
  // An integral number dumps as 42 and not 42.0, while 1.5 keeps its fraction.
  EXPECT_EQ(gReceived["int"].dump(), "42");
  EXPECT_EQ(gReceived["float"].dump(), "1.5");
  EXPECT_EQ(gReceived["big"].get<double>(), std::ldexp(1.0, 60));
  // undefined crosses as null, and comes back to the script as null.
  EXPECT_EQ(gReceived["undef"], nullptr);
  EXPECT_EQ(gReceived["holes"], Value::parse("[1,null,3]"));
  EXPECT_EQ(gReceived["map"].dump(), R"({"z":1,"a":{"c":[true]},"m":"x"})");  // key order kept
}

// A refused call throws at the call site, so the script's try/catch sees it as it happens, before
// any promise exists.
TEST_F(ScriptRuntimeTest, RefusedCallsAreTypeErrorsInTheScript) {
  run(R"JS(
    const attempts = {
      fn: () => NativeModules.TestEcho.echo('f', () => 1),
      nested: () => NativeModules.TestEcho.echo('f', { deep: [Symbol('s')] }),
      symbol: () => NativeModules.TestEcho.echo('f', Symbol('s')),
      cycle: () => { const o = {}; o.self = o; NativeModules.TestEcho.echo('f', o); },
      sparse: () => { const a = []; a.length = 4294967295; NativeModules.TestEcho.echo('f', { a }); },
      tooMany: () => NativeModules.TestEcho.echo('f', [new Array(600000).fill(0), new Array(600000).fill(0)]),
      tooFew: () => NativeModules.TestEcho.echo('f'),
      wrongType: () => NativeModules.TestEcho.echo(5, 1),
      noCallback: () => NativeModules.TestEcho.callMe(1, 2),
    };
    for (const [name, attempt] of Object.entries(attempts)) {
      try { attempt(); console.log('REFUSED ' + name + ' not refused'); }
      catch (e) { console.log('REFUSED ' + name + ' ' + e.name + ': ' + e.message); }
    }
    console.log('REFUSED done');
  )JS",
      "REFUSED done");
  // sparse has no elements, yet its length of 4294967295 alone is over the 1048576 limit. tooMany
  // holds 2 × 600000 = 1,200,000 values across its nested arrays, which is also over.
  const std::map<std::string, std::string> expected = {
      {"fn", "TypeError: TestEcho.echo: argument 2 is a function cannot be passed to native code here"},
      {"nested", "TypeError: TestEcho.echo: argument 2 is a symbol cannot be passed to native code"},
      {"symbol", "TypeError: TestEcho.echo: argument 2 is a symbol cannot be passed to native code"},
      {"cycle", "TypeError: TestEcho.echo: argument 2 is a cyclic structure cannot be passed to native code"},
      {"sparse",
       "TypeError: TestEcho.echo: argument 2 is a structure with more than 1048576 values to pass to native code"},
      {"tooMany",
       "TypeError: TestEcho.echo: argument 2 is a structure with more than 1048576 values to pass to native code"},
      {"tooFew", "TypeError: TestEcho.echo expects 2 arguments, got 1"},
      {"wrongType", "TypeError: TestEcho.echo: argument 1 (name) must be a string, got a number"},
      {"noCallback", "TypeError: TestEcho.callMe expects a callback function as its last argument"},
  };
  // Each expected message is matched against the first log line with that attempt's prefix.
  for (const auto& [name, message] : expected) EXPECT_EQ(line("REFUSED " + name), "REFUSED " + name + " " + message);
}

TEST_F(ScriptRuntimeTest, MethodsThatAcceptAnythingTakeValuesThatCannotCrossAsNone) {
  // RNJSToNative's six entry points never throw at the call site: a function, symbol, BigInt
  // or cyclic value counts as no value. A method with typed arguments still refuses them.
  run(R"JS(
    const cyclic = {};
    cyclic.self = cyclic;
    const values = { fn: () => 1, symbol: Symbol('s'), bigint: 10n, cyclic, nested: { deep: [Symbol('t')] } };
    const m = NativeModules.RNJSToNative;
    const outcomes = [];
    for (const name of ['updateApp', 'changeAppIconWithName', 'iosChat', 'iosEvent', 'pushLiveListVc', 'setupLiveData']) {
      for (const [kind, value] of Object.entries(values)) {
        try {
          const answer = m[name](value, value);
          outcomes.push(answer instanceof Promise ? 'promise' : 'no promise ' + name + ' ' + kind);
        } catch (e) {
          outcomes.push('threw ' + name + ' ' + kind + ': ' + e.message);
        }
      }
    }
    let typed = 'not refused';
    try { NativeModules.TestEcho.echo('x', 10n); } catch (e) { typed = e.name + ': ' + e.message; }
    console.log('ANYTHING ' + JSON.stringify(outcomes.filter((o) => o !== 'promise')) + ' ' + outcomes.length + ' ' + typed);
  )JS",
      "ANYTHING");
  // 30 is the 6 methods times the 5 values; the empty list means each of them gave a promise. The
  // BigInt is still refused by echo.
  EXPECT_EQ(line("ANYTHING"),
            "ANYTHING [] 30 TypeError: TestEcho.echo: argument 2 is a BigInt cannot be passed to native code");
}

TEST_F(ScriptRuntimeTest, PromisesCallbacksAndConstantsHaveTheirShapes) {
  // The order of REJECT and CALLBACK is not fixed, so run waits for only one of them.
  run(R"JS(
    const m = NativeModules.TestEcho;
    m.fail('E_CODE').catch(e => console.log('REJECT ' + JSON.stringify({
      isError: e instanceof Error, message: e.message, code: e.code, domain: e.domain,
      nativeCode: e.nativeCode, userInfo: e.userInfo })));
    m.callMe(1, 'x', (...args) => console.log('CALLBACK ' + JSON.stringify(args)));
    const before = m.answer;
    try { (function () { 'use strict'; m.answer = 1; })(); } catch (e) { console.log('CONST ' + e.name); }
    console.log('CONSTS ' + before + ' ' + m.answer + ' ' + m.name + ' ' + NativeModules.RNConstant.channel + ' ' +
                NativeModules.RNConstant.via);
  )JS",
      "CALLBACK");
  // run waited only for CALLBACK, so the rejection's line is waited for here.
  ASSERT_TRUE(log_.waitFor("REJECT"));
  EXPECT_EQ(line("REJECT"),
            R"(REJECT {"isError":true,"message":"it failed","code":"E_CODE","domain":"test.domain","nativeCode":7,)"
            R"("userInfo":{"k":"v"}})");
  EXPECT_EQ(line("CALLBACK"), R"(CALLBACK [1,"x",null])");
  // The assignment to answer threw, and the next line shows answer is still 42.
  EXPECT_EQ(line("CONST "), "CONST TypeError");
  EXPECT_EQ(line("CONSTS"), "CONSTS 42 42 echo self agent");
}

// The script checks that v === i at every index, so the promises must settle in the order of the
// calls.
TEST_F(ScriptRuntimeTest, TenThousandPromisesAllSettleInOrder) {
  run(R"JS(
    const order = [];
    const all = [];
    for (let i = 0; i < 10000; i++) all.push(NativeModules.TestEcho.sequence(i).then(v => order.push(v)));
    Promise.all(all).then(() =>
      console.log('SEQUENCE ' + order.length + ' inOrder=' + order.every((v, i) => v === i)));
  )JS",
      "SEQUENCE");
  EXPECT_EQ(line("SEQUENCE"), "SEQUENCE 10000 inOrder=true");
  // Every resolve has been released once the count of pending completions is back to 0.
  EXPECT_TRUE(vexari::testing::eventually([&] { return runtime_->pendingCompletions() == 0; }));
}

TEST_F(ScriptRuntimeTest, ACompletionDroppedUnsettledStaysPendingAndIsReleased) {
  // Keeping the promise on globalThis keeps it reachable from the script, so the count reaching 0
  // is the runtime letting go, not the promise going away. LATER is only the marker to wait for.
  run(R"JS(
    globalThis.forgotten = NativeModules.TestEcho.forget(1);
    forgotten.then(() => console.log('SETTLED'), () => console.log('SETTLED'));
    NativeModules.TestEcho.forgetCallback(1, () => console.log('SETTLED'));
    NativeModules.TestEcho.sequence(1).then(() => console.log('LATER'));
  )JS",
      "LATER");
  // The module dropped both completions; the runtime lets go of the script functions.
  EXPECT_TRUE(vexari::testing::eventually([&] { return runtime_->pendingCompletions() == 0; }));
  runtime_->flush();
  // Neither the promise's handlers nor the dropped callback ever ran.
  EXPECT_EQ(log_.count("SETTLED"), 0);
}

// Each evaluate is a script of its own: one that fails to parse or throws does not stop the ones
// after it.
TEST_F(ScriptRuntimeTest, ScriptErrorsAreLoggedWithSourceAndLineAndTheRuntimeGoesOn) {
  runtime_->evaluate("var ok = 1;\n\nvar broken = ;\n", "broken.js");
  runtime_->evaluate("setTimeout(() => {\n  throw new Error('late');\n}, 0);", "timer.js");
  runtime_->evaluate("function f() {\n  return Promise.reject(new Error('nobody'));\n}\nf();", "rejects.js");
  runtime_->evaluate("null.property;", "thrower.js");
  // 1e300 is no usable line number, so its message carries no "(at …)" part.
  runtime_->evaluate("const odd = new Error('odd line'); odd.line = 1e300; throw odd;", "odd.js");
  run("console.log('ALIVE ' + typeof ok)", "ALIVE");
  // The timer's error may be logged after ALIVE, so it is waited for before the log is read.
  ASSERT_TRUE(log_.waitFor("late"));
  const auto texts = log_.texts();
  auto has = [&](const std::string& want) {
    // Lines must equal the wanted text exactly, so a wrong "(at file:line)" suffix fails the
    // check.
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t == want; });
  };
  EXPECT_TRUE(has("uncaught JavaScript error: SyntaxError: Unexpected token ';' (at broken.js:3)")) << joined();
  EXPECT_TRUE(has("uncaught JavaScript error: Error: late (at timer.js:2)")) << joined();
  EXPECT_TRUE(has("unhandled promise rejection: Error: nobody (at rejects.js:2)")) << joined();
  EXPECT_TRUE(
      has("uncaught JavaScript error: TypeError: null is not an object (evaluating 'null.property') "
          "(at thrower.js:1)"))
      << joined();
  EXPECT_TRUE(has("uncaught JavaScript error: Error: odd line")) << joined();  // no line it cannot have
  EXPECT_EQ(line("ALIVE"), "ALIVE undefined");                                 // the broken script defined nothing
}

// registerComponent takes a factory that returns the component; runApplication calls that
// component with the props given.
TEST_F(ScriptRuntimeTest, AppRegistryRunsTheNamedApplicationOnce) {
  run(R"JS(
    let calls = 0;
    AppRegistry.registerComponent('demo', () => (props) => {
      calls++;
      console.log('APP props=' + JSON.stringify(props) + ' calls=' + calls);
    });
    console.log('REGISTERED ' + AppRegistry.getAppKeys().join(','));
  )JS",
      "REGISTERED");
  runtime_->runApplication("demo", Value{{"from", "native"}});
  // An unknown name logs the message checked below and runs nothing.
  runtime_->runApplication("missing", nullptr);
  ASSERT_TRUE(log_.waitFor("has not been registered"));
  EXPECT_EQ(line("APP"), R"(APP props={"from":"native"} calls=1)");
  EXPECT_EQ(line("application"),
            "application \"missing\" has not been registered; the bundle must call "
            "AppRegistry.registerComponent(\"missing\", ...)");
}

TEST_F(ScriptRuntimeTest, TimersAndMicrotasksRunInTheirOrder) {
  // Only orders that deadlines decide are checked: a slow machine may wake late, but timers
  // that are due fire earliest deadline first. The report waits for every timer to be done.
  run(R"JS(
    const seen = [];
    let outstanding = 2;
    const report = () => { if (--outstanding === 0) console.log('TIMERS ' + seen.join(',')); };
    setTimeout(() => { seen.push('timeout 200'); report(); }, 200);
    setTimeout(() => seen.push('timeout 0'), 0);
    const cancelled = setTimeout(() => seen.push('cancelled'), 5);
    clearTimeout(cancelled);
    queueMicrotask(() => seen.push('microtask'));
    Promise.resolve().then(() => seen.push('promise'));
    let ticks = 0;
    const interval = setInterval(() => {
      seen.push('tick ' + (++ticks));
      if (ticks === 3) {
        clearInterval(interval);
        report();
      }
    }, 1);
    seen.push('sync');
  )JS",
      "TIMERS");
  // The local variable hides the member function line, hence this->line.
  const std::string line = this->line("TIMERS ");
  // Synchronous code comes first, then the microtask and the promise in the order they were
  // queued, then the timeout of 0 ahead of the first tick of the 1 ms interval.
  ASSERT_EQ(line.rfind("TIMERS sync,microtask,promise,timeout 0,tick 1,", 0), 0u) << line;
  std::string withoutLong = line;
  // On a slow machine the 200 ms timeout may fire anywhere after the first tick, so it is taken
  // out before the rest is compared.
  const auto at = withoutLong.find(",timeout 200");
  ASSERT_NE(at, std::string::npos) << line;
  withoutLong.erase(at, std::string(",timeout 200").size());
  EXPECT_EQ(withoutLong, "TIMERS sync,microtask,promise,timeout 0,tick 1,tick 2,tick 3");
  runtime_->flush();
  EXPECT_EQ(log_.count(line), 1);  // the interval stopped after its third tick
}

TEST_F(ScriptRuntimeTest, TimerDelaysConvertLikeTheWebsTimers) {
  // Each delay becomes a 32-bit signed integer (NaN and the infinities 0, wrapping above),
  // then at least 0. Timers fire by deadline, so the order shows each effective delay: the
  // ones that come to 0 fire first in the order they were set, then 5 ms, 10 ms, and the
  // 1000 ms marker; 1e13 ms wraps to about 15 days and does not fire before it.
  run(R"JS(
    const fired = [];
    setTimeout(() => console.log('DELAYS ' + fired.join(',')), 1000);
    const cases = [
      ['1e13', 1e13], ['2**32+5', 2 ** 32 + 5], ['"10"', '10'], ['Infinity', Infinity], ['-Infinity', -Infinity],
      ['NaN', NaN], ['-5', -5], ['2**31', 2 ** 31], ['undefined', undefined], ['{valueOf}', { valueOf: () => -1 }],
    ];
    for (const [name, delay] of cases) setTimeout(() => fired.push(name), delay);
    const interval = setInterval(() => { fired.push('interval Infinity'); clearInterval(interval); }, Infinity);
    console.log('SCHEDULED');
  )JS",
      "DELAYS");
  // Worked cases: 2**32+5 wraps to 5; "10" becomes 10; 2**31 wraps to -2147483648 and then counts
  // as 0, as do -5 and valueOf's -1. 1e13 mod 2**32 is 1,316,134,912 ms, about 15.2 days. The
  // Infinity interval also comes to 0 and fires after the timeouts set before it.
  EXPECT_EQ(line("DELAYS"),
            "DELAYS Infinity,-Infinity,NaN,-5,2**31,undefined,{valueOf},interval Infinity,2**32+5,\"10\"");
}

TEST_F(ScriptRuntimeTest, LinkingGivesTheLaunchLinkAndLaterLinks) {
  // The old runtime ends before start builds a new one with launch options.
  runtime_.reset();
  start(Value{{"url", "vexari://start?a=1"}});
  run(R"JS(
    Linking.getInitialURL().then(url => console.log('INITIAL ' + url));
    const first = Linking.addEventListener('url', ({ url }) => console.log('FIRST ' + url));
    Linking.addEventListener('url', ({ url }) => { console.log('SECOND ' + url); first.remove(); });
    console.log('LISTENING');
  )JS",
      "LISTENING");
  // During "one" the second listener removes the first, so "two" reaches the second listener only.
  runtime_->emit("url", Value{{"url", "vexari://one"}});
  runtime_->emit("url", Value{{"url", "vexari://two"}});
  ASSERT_TRUE(log_.waitFor("SECOND vexari://two"));
  runtime_->flush();
  EXPECT_EQ(line("INITIAL"), "INITIAL vexari://start?a=1");
  EXPECT_EQ(log_.count("FIRST vexari://one"), 1);
  EXPECT_EQ(log_.count("FIRST vexari://two"), 0);
}

TEST_F(ScriptRuntimeTest, ModuleEventsReachTheirListenersInOrder) {
  run(R"JS(
    const seen = [];
    const ticks = new NativeEventEmitter(NativeModules.TestEcho).addListener('echoTick', ({ i }) => seen.push(i));
    DeviceEventEmitter.addListener('echoTick', () => { throw new Error('a listener that throws'); });
    const done = DeviceEventEmitter.addListener('echoDone', ({ n }) => {
      console.log('EVENTS ' + n + ' ' + seen.join(',') + ' ' + DeviceEventEmitter.listenerCount('echoTick'));
      ticks.remove();
      done.remove();
      NativeModules.TestEcho.tellMe(1);
      DeviceEventEmitter.addListener('echoDone', () => console.log('AFTER REMOVE ' + seen.length));
    });
    NativeModules.TestEcho.tellMe(200);
  )JS",
      "AFTER REMOVE");
  std::string expected = "EVENTS 200 ";
  for (int i = 0; i < 200; ++i) expected += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(line("EVENTS"), expected + " 2");
  EXPECT_EQ(line("AFTER REMOVE"), "AFTER REMOVE 200");  // the removed listener heard nothing more
  int thrown = 0;
  for (const auto& t : log_.texts()) thrown += t.find("Error: a listener that throws") != std::string::npos;
  // 200 ticks plus the one from tellMe(1) make 201 throws. The listener that throws keeps running,
  // and the other listener still heard each of its 200 ticks.
  EXPECT_EQ(thrown, 201);
}

TEST_F(ScriptRuntimeTest, LoadsBundlesFromFilesAndADevelopmentServerAndNamesWhatFailed) {
  // A real HTTP origin serving a bundle the way a development server does.
  httplib::Server server;
  std::string seenQuery;
  server.Get("/index.bundle", [&](const httplib::Request& req, httplib::Response& res) {
    // Records the query the runtime sent, so the dev URL's parameters can be checked to have
    // passed through unchanged.
    seenQuery = req.get_param_value("platform") + "," + req.get_param_value("dev");
    res.set_content("AppRegistry.registerComponent('served', () => () => console.log('SERVED ran'));",
                    "application/javascript");
  });
  server.set_keep_alive_max_count(1);  // so that stop() need not wait out a kept-alive connection
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  vexari::testing::TempDir dir;
  vexari::testing::writeFile(dir / "main.jsbundle",
                             "AppRegistry.registerComponent('packaged', () => () => console.log('PACKAGED ran'));");

  runtime_->loadAndRun(origin + "/index.bundle?platform=ios&dev=true", "served", nullptr);
  EXPECT_TRUE(log_.waitFor("SERVED ran"));
  runtime_->loadAndRun(platform::fileURLForPath((dir / "main.jsbundle").string()), "packaged", nullptr);
  EXPECT_TRUE(log_.waitFor("PACKAGED ran"));
  // A 404 is reported with its status, and nothing runs.
  runtime_->loadAndRun(origin + "/missing.bundle", "served", nullptr);
  EXPECT_TRUE(log_.waitFor("cannot load the script bundle from " + origin + "/missing.bundle: HTTP status 404"));
  server.stop();
  serving.join();
  runtime_->loadAndRun(origin + "/index.bundle", "served", nullptr);  // nobody listens any more
  // Only the prefix is checked, because the text of the connection error is not fixed.
  EXPECT_TRUE(log_.waitFor("cannot load the script bundle from " + origin + "/index.bundle: "));
  runtime_->loadAndRun(platform::fileURLForPath((dir / "gone.jsbundle").string()), "packaged", nullptr);
  EXPECT_TRUE(log_.waitFor("cannot read the script bundle " + (dir / "gone.jsbundle").string()));
  EXPECT_EQ(seenQuery, "ios,true");
  // The later loads named "served" as well, but none of them ran a bundle.
  EXPECT_EQ(log_.count("SERVED ran"), 1);
}

TEST_F(ScriptRuntimeTest, ADevelopmentServerBundleIsNotTakenFromAnotherHost) {
  // The development server redirects: within itself the bundle loads, to 127.0.0.2 (another
  // host, though the same machine) it is refused before anything there is fetched or run.
  httplib::Server dev, foreign;
  std::atomic<int> foreignHits{0};
  dev.set_keep_alive_max_count(1);
  foreign.set_keep_alive_max_count(1);
  const int devPort = dev.bind_to_any_port("127.0.0.1");
  const int foreignPort = foreign.bind_to_any_port("127.0.0.2");
  ASSERT_GT(devPort, 0);
  ASSERT_GT(foreignPort, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(devPort);
  const std::string elsewhere = "http://127.0.0.2:" + std::to_string(foreignPort) + "/index.bundle";
  // The redirect to another host is absolute; the one below is relative, so it stays on the dev
  // server.
  dev.Get("/index.bundle", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(elsewhere); });
  dev.Get("/moved.bundle", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/here.bundle"); });
  dev.Get("/here.bundle", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("AppRegistry.registerComponent('local', () => () => console.log('LOCAL ran'));",
                    "application/javascript");
  });
  foreign.Get("/index.bundle", [&](const httplib::Request&, httplib::Response& res) {
    ++foreignHits;
    res.set_content("AppRegistry.registerComponent('served', () => () => console.log('FOREIGN ran'));",
                    "application/javascript");
  });
  std::thread devThread([&] { dev.listen_after_bind(); });
  std::thread foreignThread([&] { foreign.listen_after_bind(); });

  runtime_->loadAndRun(origin + "/index.bundle?platform=ios&dev=true", "served", nullptr);
  // The results are kept and checked only after both servers are stopped and their threads joined:
  // an ASSERT here would leave the test with joinable threads, and destroying a joinable
  // std::thread ends the program.
  const bool refused = log_.waitFor("cannot load the script bundle from " + origin +
                                    "/index.bundle?platform=ios&dev=true: refused a redirect to another host (" +
                                    elsewhere + "); the development server must serve the bundle itself");
  runtime_->loadAndRun(origin + "/moved.bundle", "local", nullptr);
  const bool local = log_.waitFor("LOCAL ran");
  dev.stop();
  foreign.stop();
  devThread.join();
  foreignThread.join();
  EXPECT_TRUE(refused) << joined();
  EXPECT_TRUE(local) << joined();
  // The refusal came before any request was made to the other host, so it was never hit.
  EXPECT_EQ(foreignHits.load(), 0);
  EXPECT_EQ(log_.count("FOREIGN ran"), 0);
}

}  // namespace
