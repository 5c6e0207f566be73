// The floor under vexari's start-up: a program that loads the same engine library, makes a
// context, runs one line of script and writes it to stderr, then waits for SIGTERM, as
// vexari does when bench/startup.py measures it. The difference between the two is what the
// shell itself adds (its other libraries, static initialisation, modules, the prelude, the
// bundle's loading). Given a file, it evaluates that script first (a React Native bundle,
// which fails early without a host: what is measured is reading, parsing and running it).
#include <JavaScriptCore/JavaScript.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
  JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    JSStringRef bundle = JSStringCreateWithUTF8CString(text.str().c_str());
    JSEvaluateScript(ctx, bundle, nullptr, nullptr, 1, nullptr);
    JSStringRelease(bundle);
  }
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
