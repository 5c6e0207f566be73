// The alert presentation guard, a process-wide hook on view-controller presentation.
//
// Every alert controller that any code in the process presents (the shell's own, the script
// runtime's, the network-permission watcher's) has its title and message written to the
// system log as "title : <title>" and "message : <message>" ("(null)" for an absent one).
// An alert with neither a title nor a message is then dropped: nothing is presented, its
// completion never runs, the caller is told nothing. Only absence counts: an empty text is
// a title. Everything else, and every controller that is not an alert, reaches the
// platform's own presentation with the same receiver and arguments; a non-alert controller
// leaves no log line.
//
// Installation exchanges the UI model's presentation implementation for the guard, once per
// process, from a static initialiser before `main` (this file is linked as an object so that
// the initialiser is kept). The exchange stays for the life of the process. The guard keeps
// no state beyond the implementation it replaced.
//
// Threads: presentation is main-thread work and the guard adds no locking.
#pragma once

#include <memory>

#include "platform/app/ui.h"

namespace vexari::host {

class Present {
 public:
  // Exchanges the presentation implementation for the guard; later calls do nothing.
  static void install();

  // The guard itself, reaching `platformPresentation` (the implementation it replaced)
  // for everything it lets through.
  static void guardPresentation(const platform::UIViewController::PresentImplementation& platformPresentation,
                                platform::UIViewController& receiver,
                                std::shared_ptr<platform::UIViewController> controller, bool animated,
                                platform::UIViewController::Completion completion);

  // The platform's own presentation as it was before the exchange, for the same receiver
  // and arguments. REQUIRES: install() has run.
  static void dy_presentViewController(platform::UIViewController& receiver,
                                       std::shared_ptr<platform::UIViewController> controller, bool animated,
                                       platform::UIViewController::Completion completion);
};

}  // namespace vexari::host
