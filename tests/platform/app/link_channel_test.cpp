// The link channel with real Unix-socket peers: well-behaved hand-overs, peers that send
// nothing or trickle, a listener that runs out of descriptors, and a second start that
// arrives before the first instance listens. The channel accepts on the application loop's
// context, so the test thread (the main thread) turns its crank while peers talk to it from
// other threads.
#include "platform/app/link_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "platform/threads/application_loop.h"
#include "support/test_support.h"

namespace vexari::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A raw peer of the channel: connects, sends what a test says, reads the answer.
class Peer {
 public:
  explicit Peer(const std::filesystem::path& socketPath, bool connectNow = true) : path_(socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connectNow) connect();
  }
  bool connect() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return connected_;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Everything the channel writes until it closes, or "<timed out>".
  std::string answer(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    std::string out;
    char buf[256];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd pfd{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) return "<timed out>";
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string exchange(const std::string& text) {
    if (!send(text) || ::shutdown(fd_, SHUT_WR) != 0) return "<send failed>";
    return answer();
  }
  // True while the channel has neither answered nor closed this connection.
  bool stillWaiting() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && errno == EAGAIN;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool connected_ = false;
};

// What a start came to: listening itself, its link handed over, refused, or no channel.
enum class Outcome { Primary, HandedOver, Refused, Failed };
Outcome outcomeOf(const Result<std::unique_ptr<LinkChannel>>& claimed) {
  if (claimed) return *claimed ? Outcome::Primary : Outcome::HandedOver;
  return claimed.status().code() == Status::Code::kPermissionDenied ? Outcome::Refused : Outcome::Failed;
}

// Runs `f` on another thread while the main thread serves the channel; answers what f did.
template <class F>
auto whileServing(F f) {
  auto done = std::async(std::launch::async, std::move(f));
  runMainQueueUntil([&] { return done.wait_for(0s) == std::future_status::ready; }, 60s);
  return done.get();
}

class LinkChannelTest : public ::testing::Test {
 protected:
  // Links count as links when they have a scheme; the rest is refused with a reason.
  std::unique_ptr<LinkChannel> claim() {
    auto claimed = LinkChannel::claimOrHandOver("", [this](std::string link) { return received(std::move(link)); });
    EXPECT_EQ(outcomeOf(claimed), Outcome::Primary) << claimed.status().message();
    return claimed ? std::move(*claimed) : nullptr;
  }
  Status received(std::string link) {
    if (link.find("://") == std::string::npos) return Status::invalidArgument("not a link");
    std::lock_guard lock(mu_);
    links_.push_back(std::move(link));
    return {};
  }
  std::vector<std::string> links() {
    std::lock_guard lock(mu_);
    return links_;
  }
  Outcome handOver(const std::string& url, std::string& error) {
    auto claimed = LinkChannel::claimOrHandOver(url, nullptr);
    error = claimed.status().message();
    EXPECT_NE(outcomeOf(claimed), Outcome::Primary);
    return outcomeOf(claimed);
  }
  std::filesystem::path dir() const { return runtime_.path() / "vexari"; }

  testing::TempDir runtime_;  // made owner-only, as a login session's runtime directory is
  testing::ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  std::mutex mu_;
  std::vector<std::string> links_;
};

TEST_F(LinkChannelTest, AnswersOnlyAfterCheckingTheText) {
  auto channel = claim();
  ASSERT_NE(channel, nullptr);
  struct Case {
    std::string text;
    std::string answer;
  };
  const Case cases[] = {
      {"vexari://open?a=1", "ok\n"},
      {"", "ok\n"},  // a second start without a link
      {"not a link", "refused: not a link\n"},
      {std::string(LinkChannel::kMaxLink + 1, 'x'), "refused: longer than 65536 bytes\n"},
  };
  for (const auto& c : cases) {
    Peer peer(channel->socketPath());
    ASSERT_TRUE(peer.connected());
    EXPECT_EQ(whileServing([&] { return peer.exchange(c.text); }), c.answer) << c.text.substr(0, 40);
  }
  EXPECT_EQ(links(), std::vector<std::string>{"vexari://open?a=1"});

  // A second start is told why, and nothing reaches the handler.
  std::string error;
  EXPECT_EQ(whileServing([&] { return handOver("not a link", error); }), Outcome::Refused);
  EXPECT_EQ(error, "the running vexari refused the link: not a link");
  EXPECT_EQ(whileServing([&] { return handOver("vexari://second", error); }), Outcome::HandedOver) << error;
  EXPECT_EQ(links(), (std::vector<std::string>{"vexari://open?a=1", "vexari://second"}));
}

TEST_F(LinkChannelTest, ASilentPeerDelaysNeitherTheNextHandOverNorTheEnd) {
  auto channel = claim();
  ASSERT_NE(channel, nullptr);
  Peer silent(channel->socketPath());
  ASSERT_TRUE(silent.connected());
  std::string error;
  EXPECT_EQ(whileServing([&] { return handOver("vexari://next", error); }), Outcome::HandedOver) << error;
  EXPECT_EQ(links(), std::vector<std::string>{"vexari://next"});
  // Served while the silent peer still has its turn: it was not made to wait for it.
  EXPECT_TRUE(silent.stillWaiting());

  // Ending the channel does not wait out the silent peer's deadline either.
  const auto start = Clock::now();
  channel.reset();
  EXPECT_LT(Clock::now() - start, LinkChannel::kPeerDeadline);
  EXPECT_EQ(silent.answer(), "");  // closed without an answer
}

TEST_F(LinkChannelTest, APeerThatTricklesIsCutOffAtItsOverallDeadline) {
  auto channel = claim();
  ASSERT_NE(channel, nullptr);
  Peer trickler(channel->socketPath());
  ASSERT_TRUE(trickler.connected());
  // One byte every 100 ms, never finishing, until the channel answers; far past the deadline
  // counts as never.
  const std::string answer = whileServing([&] {
    const auto start = Clock::now();
    while (Clock::now() - start < 4 * LinkChannel::kPeerDeadline) {
      if (!trickler.send("v")) return trickler.answer();  // closed; its answer may be waiting
      pollfd pfd{trickler.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) > 0) return trickler.answer();
    }
    return std::string("<never answered>");
  });
  EXPECT_EQ(answer, "refused: not sent within 3000 ms\n");
  EXPECT_TRUE(links().empty());
}

TEST_F(LinkChannelTest, OutOfDescriptorsTheListenerBacksOffAndServesAgainLater) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process of its own, whose descriptor limit the test may lower.
  const auto child = [&] {
    testing::LogCapture log;
    auto channel = claim();
    Peer peer(channel->socketPath(), false);  // the peer's socket exists before the limit
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit none = old;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);  // every new descriptor now fails
    ::setrlimit(RLIMIT_NOFILE, &none);
    // Connecting makes the listener's accept fail; a second of it must not burn a second
    // of processor time.
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const bool connected = peer.connect();
    runMainQueueUntil([] { return false; }, 1000ms);  // the loop turns while accepting fails
    ::getrusage(RUSAGE_SELF, &after);
    ::setrlimit(RLIMIT_NOFILE, &old);
    auto cpuMs = [](const rusage& u) {
      return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
    };
    const double used = cpuMs(after) - cpuMs(before);
    const std::string answer = whileServing([&] { return peer.exchange("vexari://after"); });
    const bool logged = log.waitFor("link channel cannot accept a hand-over: Too many open files; retrying", 0ms);
    std::fprintf(stderr, "connected=%d cpu=%.0fms answer=%s logged=%d\n", connected, used, answer.c_str(), logged);
    ::_exit(connected && used < 300 && answer == "ok\n" && logged ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LinkChannelTest, ASecondStartWaitsForAFirstThatIsNotListeningYet) {
  // The test plays a first instance that holds the lock but listens only after the second
  // start has tried and found nobody (seen as the second start opening the lock file again).
  ASSERT_TRUE(LinkChannel::directory().has_value());
  const auto lockPath = dir() / "instance.lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, lockPath.c_str(), IN_OPEN), 0);

  auto second = std::async(std::launch::async, [this] {
    std::string error;
    const auto outcome = handOver("vexari://early", error);
    return std::make_pair(outcome, error);
  });
  int opens = 0;
  const auto deadline = Clock::now() + 10s;
  while (opens < 2 && Clock::now() < deadline) {
    pollfd pfd{watch, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n = ::read(watch, buf, sizeof buf), at = 0; n > 0 && at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      opens += (ev->mask & IN_OPEN) != 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(watch);
  EXPECT_GE(opens, 2) << "the second start did not try again";

  // Now listen, as the first instance does once it gets there, and answer.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir() / "link.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  pollfd pfd{listener, POLLIN, 0};
  std::string text;
  if (::poll(&pfd, 1, 10000) > 0) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[256];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::send(fd, "ok\n", 3, MSG_NOSIGNAL);
    ::close(fd);
  }
  const auto [outcome, error] = second.get();
  ::close(listener);
  ::close(lock);
  EXPECT_EQ(text, "vexari://early");
  EXPECT_EQ(outcome, Outcome::HandedOver) << error;
}

TEST_F(LinkChannelTest, ASecondStartGivesUpOnAFirstThatNeverListens) {
  ASSERT_TRUE(LinkChannel::directory().has_value());
  const int lock = ::open((dir() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  std::string error;
  const auto start = Clock::now();
  EXPECT_EQ(handOver("vexari://late", error), Outcome::Failed);
  EXPECT_GE(Clock::now() - start, LinkChannel::kListenerWait);
  EXPECT_NE(error.find("does not answer"), std::string::npos) << error;
  ::close(lock);
}

}  // namespace
}  // namespace vexari::platform
