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

NetworkAccessState Env::networkAccess() {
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
