/*
 * Tests the native-module contract: module classes register themselves before main, method
 * signatures are parsed into selectors and argument types, the registry builds each module and
 * gives it a queue, arguments are checked with refusal messages, and a promise settles only once.
 * TestRecorder and TestPeer register through VEXARI_EXPORT_MODULE and are reached only through a
 * registry from makeRegistry, which is built off the main thread while the main thread serves its
 * queue. Calls go through invoke, which returns an empty string when it accepts a call and a
 * message when it refuses one. Accepted calls run on the module's own queue, and results come back
 * through callbacks or promises that the tests turn into futures or counters. main records the
 * registered classes before gtest starts, and the registration tests compare against that list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/threads/application_loop.h"
#include "platform/threads/dispatch_queue.h"
#include "script_bridge/distribution_constants.h"
#include "script_bridge/module_registry.h"
#include "script_bridge/native_module.h"
#include "support/test_support.h"

using namespace vexari;
using namespace vexari::script_bridge;

// Filled in by this binary's main() before anything else runs.
std::vector<ModuleClass> gClassesAtMainEntry;

namespace {

// Where meetPeer and meet wait for each other (10 s at most). Held here so that a test that
// gives up does not leave the methods waiting on something gone.
std::shared_ptr<vexari::testing::Rendezvous> gPeers;

// A module made only for these tests. It requires main-queue set-up and records the thread
// it was made on.
class TestRecorder : public NativeModule {
 public:
  // An empty moduleName makes the registry use the class name, which is why the tests look this
  // module up as TestRecorder.
  static std::string moduleName() { return ""; }
  // Requires main-queue set-up, so the registry must construct this module on the main thread;
  // madeOnMainThread records that, and the registry test checks it.
  static bool requiresMainQueueSetup() { return true; }
  // The Descriptors test indexes these by position, so their order matters. An empty script name
  // is taken from the first selector piece: record:(number)value callback:(callback)callback gives
  // jsName record and selector record:callback:.
  static std::vector<MethodDescriptor> exportedMethods() {
    return {
        exportMethod("", "record:(number)value callback:(callback)callback", &TestRecorder::record),
        exportMethod("echo", "echoValue:(any)value resolve:(resolve)resolve reject:(reject)reject",
                     &TestRecorder::echoValue),
        exportMethod("", "greet:(string)name :(map)options :(boolean)loud callback:(callback)callback",
                     &TestRecorder::greet),
        exportMethod("", "settleTwice:(boolean)rejectFirst resolve:(resolve)resolve reject:(reject)reject",
                     &TestRecorder::settleTwice),
        exportMethod("", "forget:(array)items resolve:(resolve)resolve reject:(reject)reject", &TestRecorder::forget),
        exportMethod("", "meetPeer:(number)n callback:(callback)callback", &TestRecorder::meetPeer),
    };
  }

  // Records whether construction ran on the main thread.
  TestRecorder() : madeOnMainThread(platform::isMainThread()) {}
  bool madeOnMainThread;

  // inFlight_ and maxInFlight_ detect overlapping runs: two calls at once would give now == 2 and
  // push maxInFlight_ above 1. seen_ has no lock and relies on the queue running one call at a
  // time. A null value is stored as -1, and the callback receives [null, number of values seen so
  // far].
  void record(std::optional<double> value, Callback callback) {
    const int now = ++inFlight_;
    maxInFlight_ = std::max(maxInFlight_.load(), now);
    seen_.push_back(value.value_or(-1));
    --inFlight_;
    callback(Value::array({nullptr, seen_.size()}));
  }
  void echoValue(Value value, Resolve resolve, Reject) { resolve(std::move(value)); }
  // Nulls arrive as empty optionals and are replaced so the callback can show them: name becomes
  // <null> and loud becomes false.
  void greet(std::optional<std::string> name, Value options, std::optional<bool> loud, Callback callback) {
    callback(Value::array({name.value_or("<null>"), options, loud.value_or(false)}));
  }
  // Settles two or three times in either order, so a test can show that only the first settlement
  // reaches the caller.
  void settleTwice(std::optional<bool> rejectFirst, Resolve resolve, Reject reject) {
    if (rejectFirst.value_or(false)) {
      reject("E1", "first", ErrorObject{"sadsa", 1, {{"a", "asd"}}});
      resolve("second");
    } else {
      resolve("first");
      reject("E2", "second", ErrorObject{});
      resolve("third");
    }
  }
  // Returning drops the promise handles without settling them, which is what
  // Promise.DroppedUnsettledTellsTheRuntimeOnce counts.
  void forget(Value, Resolve, Reject) {}  // settles nothing
  // The local copy keeps this Rendezvous alive for the whole wait. arrive() tells whether the peer
  // arrived in time, giving met or alone.
  void meetPeer(std::optional<double>, Callback callback) {
    auto peers = gPeers;
    callback(Value::array({peers->arrive() ? "met" : "alone"}));
  }

  std::vector<double> seen_;
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};
// Registers the class without anything in main referring to it; the registration test checks that
// it was present at main's entry.
VEXARI_EXPORT_MODULE(TestRecorder)

class TestPeer : public NativeModule {
 public:
  // A non-empty moduleName: the registry is looked up as Peer, while className stays TestPeer.
  static std::string moduleName() { return "Peer"; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<MethodDescriptor> exportedMethods() {
    return {exportMethod("", "meet:(number)n callback:(callback)callback", &TestPeer::meet)};
  }
  // Uses the same rendezvous as meetPeer. Both answer met only if the two calls are running at the
  // same time, which requires the two modules to run on different queues.
  void meet(std::optional<double>, Callback callback) {
    auto peers = gPeers;
    callback(Value::array({peers->arrive() ? "met" : "alone"}));
  }
};
VEXARI_EXPORT_MODULE(TestPeer)

// Registered by no static object: only the test below constructs its registration.
class TestLateModule : public NativeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<MethodDescriptor> exportedMethods() { return {}; }
};

// Counts entries by className, so a duplicate registration shows up as a count above 1.
int countClass(const std::vector<ModuleClass>& classes, const std::string& name) {
  int n = 0;
  for (const auto& c : classes) n += c.className == name;
  return n;
}

// A callback that hands its first delivery to a future.
std::pair<Callback, std::future<Value>> futureCallback() {
  // The promise is shared so the copyable callback can hold it. A second delivery would make
  // set_value throw, so each callback made here must be called only once.
  auto p = std::make_shared<std::promise<Value>>();
  auto f = p->get_future();
  return {Callback::make([p](Value v) { p->set_value(std::move(v)); }), std::move(f)};
}

// Builds a registry off the main thread (as the runtime does) while the main thread serves
// its queue.
std::unique_ptr<ModuleRegistry> makeRegistry() {
  std::unique_ptr<ModuleRegistry> registry;
  std::atomic<bool> done{false};
  // runMainQueueUntil runs main-queue work while it waits, so construction that needs the main
  // thread can proceed; the thread is joined only after done is set.
  std::thread t([&] {
    registry = std::make_unique<ModuleRegistry>();
    done = true;
  });
  EXPECT_TRUE(platform::runMainQueueUntil([&] { return done.load(); }));
  t.join();
  return registry;
}

// gClassesAtMainEntry was captured at the top of main, so a count of 1 shows that each class
// registered itself before main, and only once.
TEST(Registration, HappensBeforeMainExactlyOnce) {
  // The modules above are referenced by nothing in main(); they registered themselves.
  EXPECT_EQ(countClass(gClassesAtMainEntry, "TestRecorder"), 1);
  EXPECT_EQ(countClass(gClassesAtMainEntry, "TestPeer"), 1);
  EXPECT_EQ(countClass(gClassesAtMainEntry, "RNConstant"), 1);
  // Constructing other registration objects, from several threads at once, does not
  // register again.
  std::vector<std::thread> threads;
  // Eight threads each build a registration for a class that is already registered; the count must
  // stay at 1.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { ModuleRegistration<TestRecorder> again("TestRecorder"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(countClass(ModuleRegistry::moduleClasses(), "TestRecorder"), 1);
}

TEST(Registration, RegistrationsRacingOnManyThreadsRegisterOnce) {
  // Registration is once per process: the first run of this test races the first registration;
  // a repeated run (--gtest_repeat) races registrations of a class already there, which must
  // not add it again either.
  const int before = countClass(ModuleRegistry::moduleClasses(), "TestLateModule");
  // Under --gtest_repeat an earlier run may already have registered the class, so before is either
  // 0 or 1.
  ASSERT_LE(before, 1);
  constexpr int kThreads = 8;
  // The latch holds every thread until all eight have arrived, so their registrations start as
  // close together as possible.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      ModuleRegistration<TestLateModule> registration("TestLateModule");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(countClass(ModuleRegistry::moduleClasses(), "TestLateModule"), 1);
}

TEST(Descriptors, DeriveSelectorAndScriptName) {
  auto methods = TestRecorder::exportedMethods();
  EXPECT_EQ(methods[0].jsName, "record");
  EXPECT_EQ(methods[0].selector, "record:callback:");
  EXPECT_EQ(methods[0].form, MethodDescriptor::Form::Callback);
  EXPECT_EQ(methods[0].valueArgCount(), 1u);
  EXPECT_FALSE(methods[0].isSync);
  EXPECT_EQ(methods[1].jsName, "echo");
  EXPECT_EQ(methods[1].selector, "echoValue:resolve:reject:");
  EXPECT_EQ(methods[1].form, MethodDescriptor::Form::Promise);
  // Unnamed selector pieces leave bare colons, giving greet:::callback:, while argNames are still
  // taken from the parameter names.
  EXPECT_EQ(methods[2].selector, "greet:::callback:");
  EXPECT_EQ(methods[2].argNames, (std::vector<std::string>{"name", "options", "loud", "callback"}));
}

TEST(Descriptors, MalformedSignaturesAreRefusedWithAReason) {
  struct Case {
    const char* signature;
    const char* reason;
  } cases[] = {
      {"", "is empty"},
      {"a:(string)x b", "has no colon"},
      {"a:(text)x", "unknown type"},
      {"a:string", "lacks a (type)"},
      {":(string)x", "bad selector piece"},
      {"a:(string)", "bad argument name"},
  };
  for (const auto& c : cases) {
    // Each refusal only needs to contain its reason phrase somewhere in the status message.
    auto parsed = parseSignature(c.signature);
    ASSERT_FALSE(parsed.ok()) << c.signature;
    const std::string error = parsed.status().message();
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.signature << " -> " << error;
  }
  // A whole signature with no colon is valid and becomes its own selector with no types; only a
  // later piece without a colon is refused.
  auto plain = parseSignature("lockToPortrait");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->selector, "lockToPortrait");
  EXPECT_TRUE(plain->types.empty());
}

TEST(Registry, MakesMainQueueModulesOnTheMainThreadAndGivesEachModuleAQueue) {
  auto registry = makeRegistry();
  const auto* recorder = registry->module("TestRecorder");
  ASSERT_NE(recorder, nullptr);
  EXPECT_TRUE(static_cast<TestRecorder&>(*recorder->instance).madeOnMainThread);
  // A module that supplies no queue gets a label made of a fixed prefix and its class name.
  EXPECT_EQ(recorder->queue->label(), "com.vexari.module.TestRecorder");
  const auto* peer = registry->module("Peer");  // its moduleName() is not empty
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->className, "TestPeer");
  // Separate queues for separate modules are what let the rendezvous methods run at the same time.
  EXPECT_NE(recorder->queue, peer->queue);
}

TEST(Registry, RefusesBadCallsWithClearMessages) {
  auto registry = makeRegistry();
  auto noop = [] { return Callback::make([](Value) {}); };
  auto promise = [] { return Promise::make([](Value) {}, [](std::string, std::string, ErrorObject) {}); };
  struct Case {
    const char* module;
    const char* method;
    Value args;
    bool withCallback;
    bool withPromise;
    const char* message;
  } cases[] = {
      {"Nope", "record", {1}, true, false, "unknown native module \"Nope\""},
      {"TestRecorder", "nope", {1}, true, false, "native module TestRecorder has no method \"nope\""},
      {"TestRecorder", "record", Value::array(), true, false,
       "TestRecorder.record expects 1 argument and a callback, got 0"},
      {"TestRecorder", "record", {1, 2}, true, false, "TestRecorder.record expects 1 argument and a callback, got 2"},
      {"TestRecorder",
       "record",
       {"1"},
       true,
       false,
       "TestRecorder.record: argument 1 (value) must be a number, got a string"},
      {"TestRecorder",
       "greet",
       {"n", Value::array(), true},
       true,
       false,
       "TestRecorder.greet: argument 2 (options) must be a map, got a array"},
      {"TestRecorder",
       "greet",
       {5, Value::object(), true},
       true,
       false,
       "TestRecorder.greet: argument 1 (name) must be a string, got a number"},
      {"TestRecorder",
       "greet",
       {"n", Value::object(), "yes"},
       true,
       false,
       "TestRecorder.greet: argument 3 (loud) must be a boolean, got a string"},
      {"TestRecorder",
       "forget",
       {Value::object()},
       false,
       true,
       "TestRecorder.forget: argument 1 (items) must be a array, got a map"},
      {"TestRecorder",
       "record",
       {1},
       false,
       false,
       "TestRecorder.record expects a callback function as its last argument"},
      {"TestRecorder", "echo", {1}, false, false, "TestRecorder.echo is a promise method"},
  };
  // Each case passes only the completion handles it names. The messages count arguments without
  // the callback and name each argument by its 1-based position and declared name.
  for (const auto& c : cases) {
    Invocation inv;
    inv.args = c.args.get<std::vector<Value>>();
    if (c.withCallback) inv.callback = noop();
    if (c.withPromise) inv.promise = promise();
    const std::string message = registry->invoke(c.module, c.method, std::move(inv));
    EXPECT_NE(message.find(c.message), std::string::npos) << "got: " << message;
  }
}

TEST(Registry, PassesNullsAndValuesThrough) {
  auto registry = makeRegistry();
  auto [cb, result] = futureCallback();
  // Nulls for name and loud, and a map whose keys are out of alphabetical order, to show that
  // insertion order survives the call.
  Invocation inv{{nullptr, Value{{"b", 2}, {"a", 1}}, nullptr}, cb, {}};
  ASSERT_EQ(registry->invoke("TestRecorder", "greet", std::move(inv)), "");
  const Value got = result.get();
  EXPECT_EQ(got, (Value::array({"<null>", Value{{"b", 2}, {"a", 1}}, false})));
  EXPECT_EQ(got[1].begin().key(), "b");  // key order kept
}

// Calls gathered in a batch reach their queues only when it is flushed, then run on their
// module's queue one at a time in call order, as calls made one by one do.
TEST(Registry, BatchedCallsWaitForTheFlushThenRunInOrderOnTheirQueue) {
  auto registry = makeRegistry();
  const auto& queue = registry->module("TestRecorder")->queue;
  auto& recorder = static_cast<TestRecorder&>(*registry->module("TestRecorder")->instance);
  constexpr int kCalls = 100;
  std::promise<void> last;
  std::atomic<int> offQueue{0};
  // Calls made with a Batch are checked at once but queued only on flush, so the queue has nothing
  // pending and nothing is recorded until then.
  ModuleRegistry::Batch batch;
  for (int i = 0; i < kCalls; ++i) {
    Invocation inv{{i},
                   Callback::make([&, i](Value) {
                     // Counts any callback that runs off the module's queue; the test expects
                     // none.
                     if (!queue->isCurrent()) ++offQueue;
                     if (i == kCalls - 1) last.set_value();
                   }),
                   {}};
    ASSERT_EQ(registry->invoke("TestRecorder", "record", std::move(inv), &batch), "");
  }
  EXPECT_FALSE(batch.empty());
  EXPECT_EQ(queue->pendingCount(), 0u);
  EXPECT_TRUE(recorder.seen_.empty());
  // A refused call is refused at once, batch or not, and adds nothing.
  EXPECT_NE(registry->invoke("TestRecorder", "record", Invocation{{"x"}, Callback::make([](Value) {}), {}}, &batch),
            "");
  batch.flush();
  EXPECT_TRUE(batch.empty());
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(offQueue.load(), 0);
  // A maximum of 1 means no two record calls overlapped.
  EXPECT_EQ(recorder.maxInFlight_.load(), 1);
  ASSERT_EQ(recorder.seen_.size(), static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(recorder.seen_[i], i);
}

// First, 1000 calls without a batch check call order and the absence of overlap on one queue. Then
// the two rendezvous methods, on different modules, can both answer met only if their queues run
// them at the same time.
TEST(Registry, OneModuleRunsInCallOrderWhileTwoModulesRunConcurrently) {
  auto registry = makeRegistry();
  constexpr int kCalls = 1000;
  std::promise<void> last;
  for (int i = 0; i < kCalls; ++i) {
    Invocation inv{{i},
                   Callback::make([&, i](Value) {
                     if (i == kCalls - 1) last.set_value();
                   }),
                   {}};
    ASSERT_EQ(registry->invoke("TestRecorder", "record", std::move(inv)), "");
  }
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto& recorder = static_cast<TestRecorder&>(*registry->module("TestRecorder")->instance);
  EXPECT_EQ(recorder.maxInFlight_.load(), 1);
  ASSERT_EQ(recorder.seen_.size(), static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(recorder.seen_[i], i);

  // Each method waits for the other module's method to be running.
  gPeers = std::make_shared<vexari::testing::Rendezvous>(2);
  auto [a, aDone] = futureCallback();
  auto [b, bDone] = futureCallback();
  ASSERT_EQ(registry->invoke("TestRecorder", "meetPeer", Invocation{{1}, a, {}}), "");
  ASSERT_EQ(registry->invoke("Peer", "meet", Invocation{{1}, b, {}}), "");
  for (auto* done : {&aDone, &bDone}) {
    ASSERT_EQ(done->wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(done->get(), Value::array({"met"}));
  }
}

TEST(Promise, OnlyTheFirstSettlementCounts) {
  auto registry = makeRegistry();
  // Both orders are tried. Only the first outcome may be recorded, and the drop hook must not fire
  // for a promise that was settled.
  for (bool rejectFirst : {false, true}) {
    std::mutex mu;
    std::vector<std::string> outcomes;
    std::promise<void> dropped;
    std::atomic<bool> wasDropped{false};
    {
      auto p = Promise::make(
          [&](Value v) {
            std::lock_guard lock(mu);
            outcomes.push_back("resolve " + v.get<std::string>());
          },
          [&](std::string code, std::string message, ErrorObject e) {
            std::lock_guard lock(mu);
            outcomes.push_back("reject " + code + " " + message + " " + e.domain + " " + std::to_string(e.code) + " " +
                               e.userInfo.dump());
          },
          [&] { wasDropped = true; });
      ASSERT_EQ(registry->invoke("TestRecorder", "settleTwice", Invocation{{rejectFirst}, {}, p}), "");
    }
    // Wait for the queue to finish the call.
    registry->module("TestRecorder")->queue->sync([] {});
    // mu guards outcomes against writes made on the module's queue thread.
    std::lock_guard lock(mu);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], rejectFirst ? R"(reject E1 first sadsa 1 {"a":"asd"})" : "resolve first");
    EXPECT_FALSE(wasDropped);
  }
}

// forget returns without settling, and the drop hook must fire exactly once. It is polled rather
// than read once, since the release may come after the queue task ends.
TEST(Promise, DroppedUnsettledTellsTheRuntimeOnce) {
  auto registry = makeRegistry();
  std::atomic<int> drops{0};
  std::atomic<int> settles{0};
  {
    auto p = Promise::make([&](Value) { ++settles; }, [&](std::string, std::string, ErrorObject) { ++settles; },
                           [&] { ++drops; });
    ASSERT_EQ(registry->invoke("TestRecorder", "forget", Invocation{{Value::array()}, {}, p}), "");
  }
  registry->module("TestRecorder")->queue->sync([] {});
  EXPECT_TRUE(vexari::testing::eventually([&] { return drops.load() == 1; }));
  EXPECT_EQ(settles.load(), 0);

  // A refused call drops its completion handles too, without running the method.
  {
    auto cb = Callback::make([&](Value) { ++settles; }, [&] { ++drops; });
    // A refused call drops its callback synchronously, so drops already reads 2 when invoke
    // returns.
    EXPECT_NE(registry->invoke("TestRecorder", "record", Invocation{{"x"}, cb, {}}), "");
  }
  EXPECT_EQ(drops.load(), 2);
  EXPECT_EQ(settles.load(), 0);
}

TEST(RNConstant, ExportsItsConstantsAndANewLabelledQueuePerCall) {
  EXPECT_FALSE(RNConstant::requiresMainQueueSetup());
  EXPECT_EQ(RNConstant::moduleName(), "");
  EXPECT_TRUE(RNConstant::exportedMethods().empty());
  RNConstant module;
  EXPECT_EQ(module.constantsToExport(), (Value{{"channel", "self"}, {"via", "agent"}}));
  // methodQueue makes a new queue on each call, and every one carries the same label.
  auto q1 = module.methodQueue();
  auto q2 = module.methodQueue();
  ASSERT_TRUE(q1 && q2);
  EXPECT_NE(q1, q2);
  EXPECT_EQ(q1->label(), "com.kavsa_app");
  EXPECT_EQ(q2->label(), "com.kavsa_app");

  // Through the registry, the module's queue carries that label and its constants appear as
  // m->constants.
  auto registry = makeRegistry();
  const auto* m = registry->module("RNConstant");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->constants, (Value{{"channel", "self"}, {"via", "agent"}}));
  EXPECT_EQ(m->queue->label(), "com.kavsa_app");
}

}  // namespace

int main(int argc, char** argv) {
  // Read before InitGoogleTest, so the list holds only the registrations made before main began.
  gClassesAtMainEntry = ModuleRegistry::moduleClasses();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
