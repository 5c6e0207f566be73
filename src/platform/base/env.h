// Env: the operating system as the platform layer sees it, for the services whose outcome a
// test must be able to choose: the wall clock, where log lines go, the rename that publishes
// a replaced file, and whether this process may use the network. Platform code reaches them
// only through Env::current(); the default is the real system.
//
// A test changes one of them with an EnvWrapper, in the manner of LevelDB's EnvWrapper: it
// overrides the members it cares about and hands every other call to the Env it wraps, so
// several wrappers can be stacked (a log capture under a fixed clock, say). EnvOverride installs
// a wrapper for its lifetime and puts the previous Env back.
//
// Threads: every member may be called from any thread, concurrently. Installing an Env is
// for tests, from the test's thread, while no other thread is using the one it replaces in a
// way the test depends on; an Env stays valid until it is uninstalled.
#pragma once

#include <string>
#include <string_view>

namespace vexari::platform {

struct LogRecord {
  std::string text;  // what the caller logged
  std::string line;  // the full line with its prefix, without the newline
};

// Whether the process may use the network: Restricted (3) when opening an internet socket is
// refused or the network namespace holds nothing but loopback.
enum class NetworkAccessState : int { Checking = 0, Unknown = 1, Accessible = 2, Restricted = 3 };

class Env {
 public:
  virtual ~Env() = default;

  // The real system.
  static Env& system();
  // What platform code uses: the system, unless a test installed another.
  static Env& current();

  // Seconds since 1970-01-01 00:00:00 UTC, with the fraction.
  virtual double nowSecondsSince1970();
  // Writes one log line (LogRecord::line and a newline) to standard error in one write.
  virtual void writeLogLine(const LogRecord& record);
  // renameat2(2): publishes a file that is complete on disk (atomic replacement).
  virtual int renameAt(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags);
  // Looks at the system: socket refusal and the interfaces of this network namespace. In a
  // build with tests, VEXARI_TEST_NETWORK_ACCESS ("accessible", "restricted") answers instead.
  virtual NetworkAccessState networkAccess();

 protected:
  Env() = default;

 private:
  friend class EnvOverride;
  static Env* install(Env* env);  // answers the one it replaced
};

// Hands every call to `target`; a test double overrides what it changes.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }

  double nowSecondsSince1970() override { return target_.nowSecondsSince1970(); }
  void writeLogLine(const LogRecord& record) override { target_.writeLogLine(record); }
  int renameAt(int fromDirFd, const char* from, int toDirFd, const char* to, unsigned int flags) override {
    return target_.renameAt(fromDirFd, from, toDirFd, to, flags);
  }
  NetworkAccessState networkAccess() override { return target_.networkAccess(); }

 private:
  Env& target_;
};

// Test support: makes `env` current for the lifetime of this object. Scopes nest; each must
// end before the one made before it.
class EnvOverride {
 public:
  explicit EnvOverride(Env& env) : previous_(Env::install(&env)) {}
  ~EnvOverride() { Env::install(previous_); }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  Env* previous_;
};

// Writes `text` as it is (no prefix, no newline added) to stderr, in as few write(2) calls as
// the kernel allows. For output meant for a person at the terminal, such as a shown alert.
void writeToStderr(std::string_view text);

}  // namespace vexari::platform
