// The floor under vexari's start-up: a program that loads the same engine library, makes a
// context, runs one line of script and writes it to stderr, then waits for SIGTERM, as
// vexari does when bench/startup.py measures it. The difference between the two is what the
// shell itself adds (its other libraries, static initialisation, modules, the prelude, the
// bundle's loading).
#include <JavaScriptCore/JavaScript.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main() {
  JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
  JSStringRef script = JSStringCreateWithUTF8CString("'vexari-startup-first-line'");
  JSValueRef line = JSEvaluateScript(ctx, script, nullptr, nullptr, 1, nullptr);
  JSStringRef text = JSValueToStringCopy(ctx, line, nullptr);
  char buf[64];
  JSStringGetUTF8CString(text, buf, sizeof buf);
  std::fprintf(stderr, "%s\n", buf);
  JSStringRelease(text);
  JSStringRelease(script);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  int sig = 0;
  sigwait(&term, &sig);
  JSGlobalContextRelease(ctx);
  return 0;
}
