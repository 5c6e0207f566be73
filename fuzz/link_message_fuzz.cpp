// The link channel's message reading, over its real socket: each input is sent by a peer the
// way a second start sends its link, and the channel's answer must match the input: "ok" and
// the exact bytes delivered for a link (an empty text is a bare start), "refused: ..." for a
// text that is not a link or is longer than the channel takes. The handler checks links the
// way the application's does.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <future>

#include "platform/app/link_channel.h"
#include "platform/net/url_text.h"
#include "platform/threads/application_loop.h"

using vexari::platform::LinkChannel;

namespace {

std::unique_ptr<LinkChannel> gChannel;
std::mutex gMu;
std::string gDelivered;
int gDeliveries = 0;

std::string exchange(const std::string& message) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, gChannel->socketPath().c_str(), sizeof addr.sun_path - 1);
  int c;
  while ((c = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 && errno == EINTR) {
  }
  if (c != 0) std::abort();
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the channel may stop reading a text that is too long
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  // libFuzzer's time-out timer interrupts calls now and then: EINTR is not an answer.
  for (;;) {
    const int r = ::poll(&p, 1, 10000);
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/vexari-link-fuzz-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  ::setenv("XDG_RUNTIME_DIR", dir, 1);
  auto claimed = LinkChannel::claimOrHandOver("", [](std::string link) -> vexari::platform::Status {
    if (!vexari::platform::urlScheme(link)) return vexari::platform::Status::invalidArgument("not a link");
    std::lock_guard lock(gMu);
    gDelivered = std::move(link);
    ++gDeliveries;
    return {};
  });
  if (!claimed || !*claimed) std::abort();  // this process must be the one that listens
  gChannel = std::move(*claimed);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string message(reinterpret_cast<const char*>(data), size);
  int before;
  {
    std::lock_guard lock(gMu);
    before = gDeliveries;
  }
  // The channel accepts on the application loop's context: this (main) thread turns its
  // crank while a helper thread plays the peer.
  auto exchanged = std::async(std::launch::async, [&] { return exchange(message); });
  vexari::platform::runMainQueueUntil(
      [&] { return exchanged.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(60));
  const std::string answer = exchanged.get();
  const bool link = !message.empty() && size <= LinkChannel::kMaxLink && vexari::platform::urlScheme(message);
  std::lock_guard lock(gMu);
  if (message.empty() || link) {
    if (answer != "ok\n") std::abort();
    if (link && (gDeliveries != before + 1 || gDelivered != message)) std::abort();
  } else {
    if (answer.rfind("refused: ", 0) != 0 || gDeliveries != before) {
      std::fprintf(stderr, "answer %s, deliveries %d -> %d\n", answer.c_str(), before, gDeliveries);
      std::abort();
    }
  }
  return 0;
}
