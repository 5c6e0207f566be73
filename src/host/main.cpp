// Process entry: hands the process to the application loop and returns its exit status.
#include "platform/dispatch.h"

int main(int argc, char** argv) {
  return vexari::platform::ApplicationLoop::run();
}
