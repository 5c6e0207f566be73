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
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/foundation/system_log.h"

namespace vexari::platform {
namespace {

using Clock = std::chrono::steady_clock;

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

int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

enum class ReadResult { Complete, TooLong, TimedOut, Stopped, Failed };

// Reads until end of file, more than `limit` bytes, the deadline, or `stopFd` (when not -1)
// becoming readable, whichever comes first.
ReadResult readAll(int fd, std::string& out, std::size_t limit, Clock::time_point deadline, int stopFd = -1) {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int r = ::poll(fds, stopFd >= 0 ? 2 : 1, msUntil(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadResult::Failed;
    if (stopFd >= 0 && fds[1].revents != 0) return ReadResult::Stopped;
    if (r == 0) return ReadResult::TimedOut;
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
      pollfd pfd{fd, POLLOUT, 0};
      const int r = ::poll(&pfd, 1, msUntil(deadline));
      if (r == 0) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

std::optional<std::filesystem::path> LinkChannel::directory() {
  std::filesystem::path dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    dir = std::filesystem::path(runtime) / "vexari";
  } else {
    dir = "/tmp/vexari-" + std::to_string(::getuid());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SystemLog::write(errnoText("cannot make the link channel directory " + dir.string()));
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    SystemLog::write("link channel directory " + dir.string() +
                     " is not a directory private to this user; links cannot be handed to a running vexari");
    return std::nullopt;
  }
  return dir;
}

namespace {

// Hands `url` to the listener on `fd` and reads its answer.
LinkChannel::Outcome handOver(int fd, const std::string& url, std::string& error) {
  const auto deadline = Clock::now() + kAnswerWait;
  std::string reply;
  if (!writeAll(fd, url, deadline) || ::shutdown(fd, SHUT_WR) != 0 ||
      readAll(fd, reply, 512, deadline) != ReadResult::Complete) {
    error = "the running vexari did not confirm the link";
    return LinkChannel::Outcome::Failed;
  }
  if (reply == "ok\n") return LinkChannel::Outcome::HandedOver;
  constexpr std::string_view kRefused = "refused: ";
  if (reply.rfind(kRefused, 0) == 0 && reply.back() == '\n') {
    error = "the running vexari refused the link: " + reply.substr(kRefused.size(), reply.size() - kRefused.size() - 1);
    return LinkChannel::Outcome::Refused;
  }
  error = "the running vexari gave an answer that is not understood";
  return LinkChannel::Outcome::Failed;
}

}  // namespace

LinkChannel::Outcome LinkChannel::claimOrHandOver(const std::string& url, LinkHandler onLink,
                                                  std::unique_ptr<LinkChannel>& channel, std::string& error) {
  auto dir = directory();
  if (!dir) {
    error = "the link channel directory is unusable";
    return Outcome::Failed;
  }
  const auto lockPath = *dir / "instance.lock";
  const auto socketPath = *dir / "link.sock";
  sockaddr_un addr{};
  if (!fillAddress(socketPath, addr)) {
    error = "link channel path " + socketPath.string() + " is too long";
    return Outcome::Failed;
  }

  // Take the lock, or hand the link to its holder. A holder that is not listening yet is
  // between taking the lock and listening: wait for it a little, trying the lock again too
  // (it may also end meanwhile).
  const auto waitUntil = Clock::now() + kListenerWait;
  int lockFd = -1;
  for (;;) {
    lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (lockFd < 0) {
      error = errnoText("cannot open " + lockPath.string());
      return Outcome::Failed;
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) break;
    const int lockErrno = errno;
    ::close(lockFd);
    if (lockErrno != EWOULDBLOCK) {
      errno = lockErrno;
      error = errnoText("cannot lock " + lockPath.string());
      return Outcome::Failed;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = errnoText("cannot make a socket to reach the running vexari");
      return Outcome::Failed;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const Outcome outcome = handOver(fd, url, error);
      ::close(fd);
      return outcome;
    }
    const int connectErrno = errno;
    ::close(fd);
    const bool notListeningYet = connectErrno == ENOENT || connectErrno == ECONNREFUSED;
    if (!notListeningYet || Clock::now() >= waitUntil) {
      errno = connectErrno;
      error = errnoText("a vexari is running but its link channel " + socketPath.string() + " does not answer");
      return Outcome::Failed;
    }
    ::poll(nullptr, 0, 20);
  }

  std::unique_ptr<LinkChannel> c(new LinkChannel());
  c->lockFd_ = lockFd;
  c->socketPath_ = socketPath;
  c->onLink_ = std::move(onLink);
  ::unlink(socketPath.c_str());  // left by an instance that ended without cleaning up; we hold the lock
  c->listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->listenFd_ < 0 || ::bind(c->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(c->listenFd_, 16) != 0) {
    error = errnoText("cannot listen on " + socketPath.string());
    return Outcome::Failed;
  }
  c->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (c->stopFd_ < 0) {
    error = errnoText("cannot make the link channel's stop signal");
    return Outcome::Failed;
  }
  c->thread_ = std::make_unique<std::thread>([raw = c.get()] { raw->serve(); });
  channel = std::move(c);
  return Outcome::Primary;
}

void LinkChannel::serve() {
  // After a failing accept (out of descriptors, say) the pending connection keeps the
  // socket readable: wait before trying again, longer each time, so as not to spin.
  std::chrono::milliseconds backoff{0};
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      SystemLog::write(errnoText("link channel stopped listening"));
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (backoff.count() == 0) SystemLog::write(errnoText("link channel cannot accept a hand-over") + "; retrying");
      backoff = std::min<std::chrono::milliseconds>(
          std::max<std::chrono::milliseconds>(backoff * 2, std::chrono::milliseconds(50)), std::chrono::seconds(1));
      pollfd stop{stopFd_, POLLIN, 0};
      if (::poll(&stop, 1, static_cast<int>(backoff.count())) > 0) return;
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
      SystemLog::write("refused a link from a process of another user");
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(peersMu_);
      if (peers_ >= kMaxPeers) {
        writeAll(fd, "refused: busy\n", Clock::now());
        ::close(fd);
        continue;
      }
      ++peers_;
    }
    try {
      std::thread([this, fd] { servePeer(fd); }).detach();
    } catch (const std::system_error& e) {
      SystemLog::write(std::string("link channel cannot serve a hand-over: ") + e.what());
      ::close(fd);
      std::lock_guard lock(peersMu_);
      --peers_;
    }
  }
}

void LinkChannel::servePeer(int fd) {
  answerPeer(fd);
  // Closed only once everything the answer took is freed: a peer that sees the end of the
  // answer sees a thread that holds nothing any more (the fuzzer checks each exchange for
  // leaks the moment it ends).
  ::close(fd);
  // The last touch of this object: the destructor waits for it.
  std::lock_guard lock(peersMu_);
  --peers_;
  peersDone_.notify_all();
}

void LinkChannel::answerPeer(int fd) {
  const auto deadline = Clock::now() + kPeerDeadline;
  std::string text;
  std::string answer;
  switch (readAll(fd, text, kMaxLink, deadline, stopFd_)) {
    case ReadResult::Complete: {
      const std::string refusal = (text.empty() || !onLink_) ? std::string() : onLink_(std::move(text));
      answer = refusal.empty() ? "ok\n" : "refused: " + refusal + "\n";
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
  if (thread_) {
    const std::uint64_t one = 1;
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_->join();
    std::unique_lock lock(peersMu_);
    peersDone_.wait(lock, [this] { return peers_ == 0; });
  }
  if (listenFd_ >= 0) {
    ::unlink(socketPath_.c_str());
    ::close(listenFd_);
  }
  if (stopFd_ >= 0) ::close(stopFd_);
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
}

}  // namespace vexari::platform
