#include "platform/app/link_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/base/fd_io.h"
#include "platform/files/private_directory.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/xdg_directories.h"
#include "platform/threads/poll_until.h"

namespace vexari::platform {
namespace {

using Clock = SteadyClock;

// How long a hand-over waits for the running instance's answer once its link is sent.
constexpr auto kAnswerWait = LinkChannel::kPeerDeadline + std::chrono::seconds(2);

bool fillAddress(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

enum class ReadResult { Complete, TooLong, TimedOut, Stopped, Failed };

// Reads until end of file, more than `limit` bytes, the deadline, or `stopFd` (when not -1)
// becoming readable, whichever comes first.
ReadResult readAll(int fd, std::string& out, std::size_t limit, Clock::time_point deadline, int stopFd = -1) {
  char buf[4096];
  for (;;) {
    switch (pollUntil(fd, POLLIN, deadline, stopFd)) {
      case PollOutcome::kReady:
        break;
      case PollOutcome::kStopped:
        return ReadResult::Stopped;
      case PollOutcome::kTimedOut:
        return ReadResult::TimedOut;
      case PollOutcome::kFailed:
        return ReadResult::Failed;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return ReadResult::Failed;
    if (n == 0) return ReadResult::Complete;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return ReadResult::TooLong;
  }
}

// Writes all of `data` unless the peer is gone or stops reading until the deadline.
bool writeAll(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (pollUntil(fd, POLLOUT, deadline) == PollOutcome::kTimedOut) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Hands `url` to the listener on `fd` and reads its answer: nullptr (handed over), or why not.
Result<std::unique_ptr<LinkChannel>> handOver(int fd, const std::string& url) {
  const auto deadline = Clock::now() + kAnswerWait;
  std::string reply;
  if (!writeAll(fd, url, deadline) || ::shutdown(fd, SHUT_WR) != 0 ||
      readAll(fd, reply, 512, deadline) != ReadResult::Complete) {
    return Status::unavailable("the running vexari did not confirm the link");
  }
  if (reply == "ok\n") return std::unique_ptr<LinkChannel>();
  constexpr std::string_view kRefused = "refused: ";
  if (reply.rfind(kRefused, 0) == 0 && reply.back() == '\n') {
    return Status::permissionDenied("the running vexari refused the link: " +
                                    reply.substr(kRefused.size(), reply.size() - kRefused.size() - 1));
  }
  return Status::unavailable("the running vexari gave an answer that is not understood");
}

}  // namespace

std::optional<std::filesystem::path> LinkChannel::directory() {
  const auto runtime = runtimeDirectory();
  const std::filesystem::path dir =
      runtime ? *runtime / "vexari" : std::filesystem::path("/tmp/vexari-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SystemLog::write(Status::fromErrno(errno, "cannot make the link channel directory " + dir.string()).message());
    return std::nullopt;
  }
  if (!openPrivateDirectory(dir, {.create = false, .mustBeOwn = true, .forbiddenModeBits = 077})) {
    SystemLog::write("link channel directory " + dir.string() +
                     " is not a directory private to this user; links cannot be handed to a running vexari");
    return std::nullopt;
  }
  return dir;
}

Result<std::unique_ptr<LinkChannel>> LinkChannel::claimOrHandOver(const std::string& url, LinkHandler onLink) {
  auto dir = directory();
  if (!dir) return Status::unavailable("the link channel directory is unusable");
  const auto lockPath = *dir / "instance.lock";
  const auto socketPath = *dir / "link.sock";
  sockaddr_un addr{};
  if (!fillAddress(socketPath, addr))
    return Status::tooLarge("link channel path " + socketPath.string() + " is too long");

  // Take the lock, or hand the link to its holder. A holder that is not listening yet is
  // between taking the lock and listening: wait for it a little, trying the lock again too
  // (it may also end meanwhile).
  const auto waitUntil = Clock::now() + kListenerWait;
  Fd lock;
  for (;;) {
    lock.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!lock) return Status::fromErrno(errno, "cannot open " + lockPath.string());
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    const int lockErrno = errno;
    lock.reset();
    if (lockErrno != EWOULDBLOCK) return Status::fromErrno(lockErrno, "cannot lock " + lockPath.string());
    const Fd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!peer) return Status::fromErrno(errno, "cannot make a socket to reach the running vexari");
    if (::connect(peer.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return handOver(peer.get(), url);
    const int connectErrno = errno;
    const bool notListeningYet = connectErrno == ENOENT || connectErrno == ECONNREFUSED;
    if (!notListeningYet || Clock::now() >= waitUntil) {
      return Status::fromErrno(connectErrno,
                               "a vexari is running but its link channel " + socketPath.string() + " does not answer");
    }
    ::poll(nullptr, 0, 20);  // the other start is on its way to listening
  }

  std::unique_ptr<LinkChannel> channel(new LinkChannel());
  channel->lock_ = std::move(lock);
  channel->socketPath_ = socketPath;
  channel->onLink_ = std::move(onLink);
  ::unlink(socketPath.c_str());  // left by an instance that ended without cleaning up; we hold the lock
  Fd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening || ::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listening.get(), 16) != 0) {
    return Status::fromErrno(errno, "cannot listen on " + socketPath.string());
  }
  channel->listen_ = std::move(listening);
  channel->stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!channel->stop_) return Status::fromErrno(errno, "eventfd").withContext("the link channel cannot listen");
  LinkChannel* raw = channel.get();
  channel->watch_ = std::make_unique<FdWatch>(channel->listen_.get(), [raw] { raw->acceptOne(); });
  return channel;
}

void LinkChannel::acceptOne() {
  Fd peer(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!peer) {
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) return;
    // The pending connection keeps the socket readable (out of descriptors, say): wait
    // before trying again, longer each time, so as not to spin.
    if (backoff_.count() == 0) {
      SystemLog::write(Status::fromErrno(errno, "link channel cannot accept a hand-over").message() + "; retrying");
    }
    backoff_ = std::min<std::chrono::milliseconds>(
        std::max<std::chrono::milliseconds>(backoff_ * 2, std::chrono::milliseconds(50)), std::chrono::seconds(1));
    watch_->pauseFor(backoff_);
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  ucred credentials{};
  socklen_t len = sizeof credentials;
  if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &len) != 0 || credentials.uid != ::geteuid()) {
    SystemLog::write("refused a link from a process of another user");
    return;
  }
  {
    MutexLock lock(peersMu_);
    if (peers_ >= kMaxPeers) {
      writeAll(peer.get(), "refused: busy\n", Clock::now());
      return;
    }
    ++peers_;
  }
  try {
    std::thread([this, peer = std::move(peer)]() mutable { servePeer(std::move(peer)); }).detach();
  } catch (const std::system_error& e) {
    SystemLog::write(std::string("link channel cannot serve a hand-over: ") + e.what());
    MutexLock lock(peersMu_);
    --peers_;
  }
}

void LinkChannel::servePeer(Fd peer) {
  answerPeer(peer.get());
  // Closed only once everything the answer took is freed: a peer that sees the end of the
  // answer sees a thread that holds nothing any more (the fuzzer checks each exchange for
  // leaks the moment it ends).
  peer.reset();
  // The last touch of this object: the destructor waits for it.
  MutexLock lock(peersMu_);
  --peers_;
  peersDone_.notifyAll();
}

void LinkChannel::answerPeer(int fd) {
  const auto deadline = Clock::now() + kPeerDeadline;
  std::string text;
  std::string answer;
  switch (readAll(fd, text, kMaxLink, deadline, stop_.get())) {
    case ReadResult::Complete: {
      const Status accepted = (text.empty() || !onLink_) ? Status() : onLink_(std::move(text));
      answer = accepted.ok() ? "ok\n" : "refused: " + accepted.message() + "\n";
      break;
    }
    case ReadResult::TooLong:
      answer = "refused: longer than " + std::to_string(kMaxLink) + " bytes\n";
      break;
    case ReadResult::TimedOut:
      answer = "refused: not sent within " + std::to_string(kPeerDeadline.count()) + " ms\n";
      break;
    case ReadResult::Stopped:
    case ReadResult::Failed:
      break;
  }
  if (!answer.empty()) writeAll(fd, answer, Clock::now() + std::chrono::milliseconds(200));
}

LinkChannel::~LinkChannel() {
  watch_.reset();  // no more peers are accepted
  if (stop_) {
    const std::uint64_t one = 1;
    // Stays readable: peers still reading give up.
    (void)retryOnEintr([&] { return ::write(stop_.get(), &one, sizeof one); });
    MutexLock lock(peersMu_);
    peersDone_.wait(peersMu_, [this]() VEXARI_REQUIRES(peersMu_) { return peers_ == 0; });
  }
  if (listen_) ::unlink(socketPath_.c_str());
  // The listening socket closes, then the lock is released, with the members.
}

}  // namespace vexari::platform
