// A private secure item store and machine id for one test: XDG_DATA_HOME, HOME and
// VEXARI_MACHINE_ID_FILE point into a fresh temporary directory while the fixture lives.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/keychain/secure_item_store.h"
#include "support/test_support.h"

namespace vexari::testing {

class StoreTest : public ::testing::Test {
 protected:
  // The item KeychainManager keeps.
  static platform::SecureItemKey deviceKey() { return {"com.qmt.vexari", "com.qmt.vexari"}; }

  std::filesystem::path storeDir() const { return dir_ / "data" / "com.qmt.vexari.keychain"; }
  std::filesystem::path itemPath(const platform::SecureItemKey& key = deviceKey()) const {
    return storeDir() / platform::SecureItemStore::itemFileName(key);
  }
  std::filesystem::path machineIdPath() const { return dir_ / "machine-id"; }

  // Every entry of the store directory, temporary files included.
  std::vector<std::string> storeEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(storeDir())) names.push_back(e.path().filename());
    return names;
  }

  // Runs Debian's Python with `script` on stdin and `args`; fails the test on a non-zero exit.
  static std::string python(const std::string& script, const std::string& args = "") {
    int status = -1;
    std::string out = runCommand("/usr/bin/python3 - " + args, script, &status);
    EXPECT_EQ(status, 0) << "python failed; stdout: " << out;
    return out;
  }

  TempDir dir_;
  ScopedEnv dataHome_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  ScopedEnv machineId_{"VEXARI_MACHINE_ID_FILE", machineIdPath().string()};
};

}  // namespace vexari::testing
