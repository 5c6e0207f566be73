/*
 * Makes one running instance per user the receiver of links. The first to take an exclusive flock
 * on instance.lock in a private directory listens on link.sock beside it. Each later launch finds
 * the lock held, connects, sends its URL, closes its sending side and waits for "ok\n". The
 * primary's serve() runs on its own thread: it accepts only peers of the same effective user and
 * passes each link to onLink. The destructor stops that thread, removes the socket and only then
 * drops the lock.
 */
#include "platform/link_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/system_log.h"

namespace vexari::platform {
namespace {

// A link longer than this gets no reply, so its sender reports that the link was not confirmed.
constexpr std::size_t kMaxLink = 64 * 1024;
// Applies to each wait in readAll, not to a whole read, so a peer that keeps trickling bytes can
// take longer.
constexpr int kIoTimeoutMs = 5000;

bool fillAddress(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // sun_path must also hold the terminating NUL, so a path as long as the array is refused.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Reads until EOF, `limit` bytes or the timeout; answers false on error or time-out.
bool readAll(int fd, std::string& out, std::size_t limit) {
  char buf[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, kIoTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // r == 0 is the time-out.
    if (r <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after appending, so exactly `limit` bytes are accepted and the refusal can come up
    // to 4095 bytes past it.
    if (out.size() > limit) return false;
  }
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a closed peer fail the send with EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::optional<std::filesystem::path> LinkChannel::directory() {
  std::filesystem::path dir;
  // Only an absolute XDG_RUNTIME_DIR is used; otherwise a per-uid directory, e.g. uid 1000 gives
  // /tmp/vexari-1000.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    dir = std::filesystem::path(runtime) / "vexari";
  } else {
    dir = "/tmp/vexari-" + std::to_string(::getuid());
  }
  // EEXIST passes because the check below decides whether what exists is usable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SystemLog::write(errnoText("cannot make the link channel directory " + dir.string()));
    return std::nullopt;
  }
  struct stat st {};
  // lstat, so a symlink in the directory's place fails S_ISDIR.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    SystemLog::write("link channel directory " + dir.string() +
                     " is not a directory private to this user; links cannot be handed to a running vexari");
    return std::nullopt;
  }
  return dir;
}

LinkChannel::Outcome LinkChannel::claimOrHandOver(const std::string& url, std::function<void(std::string)> onLink,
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

  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) {
    error = errnoText("cannot open " + lockPath.string());
    return Outcome::Failed;
  }
  // LOCK_NB keeps a second launch from waiting; EWOULDBLOCK is the one error that means another
  // instance holds the lock.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    if (errno != EWOULDBLOCK) {
      error = errnoText("cannot lock " + lockPath.string());
      return Outcome::Failed;
    }
    // Another instance is primary: hand the link over and wait for its receipt.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error = errnoText("a vexari is running but its link channel " + socketPath.string() + " does not answer");
      if (fd >= 0) ::close(fd);
      return Outcome::Failed;
    }
    std::string reply;
    // The shutdown gives the primary's readAll its end of file, which is how it knows the link is
    // complete.
    const bool ok = writeAll(fd, url) && ::shutdown(fd, SHUT_WR) == 0 && readAll(fd, reply, 64) && reply == "ok\n";
    ::close(fd);
    if (!ok) {
      error = "the running vexari did not confirm the link";
      return Outcome::Failed;
    }
    return Outcome::HandedOver;
  }

  std::unique_ptr<LinkChannel> c(new LinkChannel());
  c->lockFd_ = lockFd;
  c->socketPath_ = socketPath;
  c->onLink_ = std::move(onLink);
  ::unlink(socketPath.c_str());  // left by an instance that ended without cleaning up; we hold the lock
  c->listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // chmod narrows the socket to its owner; serve() also checks each peer's credentials.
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
  // The thread keeps a raw pointer; the destructor joins it before any member goes away.
  c->thread_ = std::make_unique<std::thread>([raw = c.get()] { raw->serve(); });
  channel = std::move(c);
  return Outcome::Primary;
}

void LinkChannel::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop signal is checked first, so pending connections do not keep the loop alive.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
      SystemLog::write("refused a link from a process of another user");
      ::close(fd);
      continue;
    }
    std::string url;
    // The reply goes out before onLink_ runs, so a sender's wait does not depend on the callback;
    // onLink_ runs on this thread. An empty link is confirmed but not passed on.
    if (readAll(fd, url, kMaxLink)) {
      writeAll(fd, "ok\n");
      if (!url.empty() && onLink_) onLink_(std::move(url));
    }
    ::close(fd);
  }
}

LinkChannel::~LinkChannel() {
  if (thread_) {
    const std::uint64_t one = 1;
    // Writing 1 makes the eventfd readable, which wakes the poll in serve().
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    thread_->join();
  }
  if (listenFd_ >= 0) {
    ::unlink(socketPath_.c_str());
    ::close(listenFd_);
  }
  if (stopFd_ >= 0) ::close(stopFd_);
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
}

}  // namespace vexari::platform
