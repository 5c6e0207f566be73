#include "platform/base/env.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/base/fd.h"
#include "platform/base/fd_io.h"
#include "platform/base/no_destructor.h"

namespace vexari::platform {
namespace {

class SystemEnv final : public Env {};

std::atomic<Env*>& currentSlot() {
  static std::atomic<Env*> slot{nullptr};  // nullptr: the system
  return slot;
}

}  // namespace

Env& Env::system() {
  static NoDestructor<SystemEnv> env;  // used by threads that may outlive static destruction
  return *env;
}

Env& Env::current() {
  Env* env = currentSlot().load(std::memory_order_acquire);
  return env != nullptr ? *env : system();
}

Env* Env::install(Env* env) {
  Env* previous = currentSlot().exchange(env == &system() ? nullptr : env, std::memory_order_acq_rel);
  return previous != nullptr ? previous : &system();
}

double Env::nowSecondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Env::writeLogLine(const LogRecord& record) {
  std::string line;
  line.reserve(record.line.size() + 1);
  line.append(record.line);
  line.push_back('\n');
  writeToStderr(line);  // one write(2) for the whole line
}

int Env::renameAt(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags) {
  return ::renameat2(fromDirFd, from, toDirFd, to, flags);
}

#ifdef VEXARI_TEST_SEAMS
namespace {
// Builds with tests only: VEXARI_TEST_NETWORK_ACCESS=accessible|restricted decides what a
// vexari started by an end-to-end test finds, whatever network the machine has (a window test
// must not meet the no-network alert on a machine without one, and must be able to call for
// it). Read once, so that no check reads the environment while a test thread changes it.
std::optional<NetworkAccessState> forcedNetworkAccess() {
  static const std::optional<NetworkAccessState> forced = []() -> std::optional<NetworkAccessState> {
    const char* v = std::getenv("VEXARI_TEST_NETWORK_ACCESS");
    if (v == nullptr) return std::nullopt;
    if (std::string_view(v) == "accessible") return NetworkAccessState::Accessible;
    if (std::string_view(v) == "restricted") return NetworkAccessState::Restricted;
    return std::nullopt;
  }();
  return forced;
}
}  // namespace
#endif

NetworkAccessState Env::networkAccess() {
#ifdef VEXARI_TEST_SEAMS
  if (const auto forced = forcedNetworkAccess()) return *forced;
#endif
  Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) {
    return (errno == EACCES || errno == EPERM) ? NetworkAccessState::Restricted : NetworkAccessState::Unknown;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return NetworkAccessState::Unknown;
  bool other = false;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_LOOPBACK) == 0) other = true;
  }
  ::freeifaddrs(list);
  return other ? NetworkAccessState::Accessible : NetworkAccessState::Restricted;
}

void writeToStderr(std::string_view text) {
  (void)writeFully(STDERR_FILENO, text);  // a log line that cannot be written is dropped
}

}  // namespace vexari::platform
