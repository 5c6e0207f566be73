// Process entry: hands the process to the application loop with AppDelegate as delegate and
// returns the loop's status as the exit status.
#include "host/app_delegate.h"
#include "platform/app/ui.h"

int main(int argc, char** argv) {
  return vexari::platform::ApplicationMain(argc, argv, std::make_unique<vexari::host::AppDelegate>());
}
