// The process entry's hand-over to the application loop.
//
// Threads: main thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/app/ui_application_delegate.h"

namespace vexari::platform {

// The process entry's hand-over: turns the arguments into launch options (a single argument
// is the link that started the application), makes sure one instance runs per user (a
// second start hands its link to the first and exits 0), launches the delegate and runs the
// application loop. Ends the process with the loop's exit status once the loop is over and
// the delegate is gone; returns only when it ends early (usage errors, `--help` and
// `--version`, a link handed over).
int ApplicationMain(int argc, char** argv, std::unique_ptr<UIApplicationDelegate> delegate);

// ApplicationMain's loop and teardown: makes `delegate` the application's delegate, queues
// its launch on the main queue, runs the application loop, then tears down: calls
// `beforeTeardown` (no more outside input), stops the network watcher, runs what is left on
// the main queue and lets go of the key window and the delegate. A launch still queued when
// the loop ends (a SIGTERM that came first) never runs. Answers the loop's exit status.
// REQUIRES: main thread, outside ApplicationLoop::run().
int ApplicationRun(UIApplicationDelegate& delegate, const UIApplicationDelegate::LaunchOptions& options,
                   const std::function<void()>& beforeTeardown);

}  // namespace vexari::platform
