// Entry of the envelope test binaries: every home-based location, and the machine id the
// device identifier is derived from, point into one temporary directory for the whole run.
#include <gtest/gtest.h>

#include "support/test_support.h"

int main(int argc, char** argv) {
  vexari::testing::TempDir home;
  vexari::testing::writeFile(home / "machine-id", "4f1c0a5e9d7b4c2f8e6a1b3d5c7e9f02\n");
  vexari::testing::ScopedEnv vars[] = {
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"VEXARI_MACHINE_ID_FILE", (home / "machine-id").string()},
  };
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
