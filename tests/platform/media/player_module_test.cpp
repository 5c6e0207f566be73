// The player module: libavformat is reached through libvexari_player.so, found as the other
// modules are (beside the executable first), and a module that is missing or is not the one
// asked for fails with a text that says which and where it was looked for.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/shared_module.h"
#include "platform/media/libav_functions.h"

namespace vexari::platform {
namespace {

TEST(PlayerModule, IsFoundBesideTheExecutableAndHandsOverItsTable) {
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  const auto candidates = SharedModule::candidates(LibavFunctions::kModuleName);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], exe.parent_path() / "libvexari_player.so");
  EXPECT_EQ(candidates[2].parent_path().filename(), "vexari");

  Result<const LibavFunctions*> table = LibavFunctions::get();
  ASSERT_TRUE(table.ok()) << table.status().message();
  EXPECT_EQ((*table)->avformatVersion, unsigned(LIBAVFORMAT_VERSION_INT));
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  EXPECT_EQ((*table)->av_strerror(AVERROR_EOF, text, sizeof text), 0);
  EXPECT_STREQ(text, "End of file");
  EXPECT_EQ(LibavFunctions::get().value(), *table);  // opened once
}

TEST(PlayerModule, AMissingOrWrongModuleSaysWhichAndWhere) {
  const auto exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  Result<void*> missing = SharedModule::openEntry("libvexari_none.so", "entry", "the test module");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().isNotFound());
  EXPECT_EQ(missing.status().message().rfind("the test module libvexari_none.so is not installed (looked at " +
                                                 (exeDir / "libvexari_none.so").string() + ", ",
                                             0),
            0u)
      << missing.status().message();

  Result<void*> wrong =
      SharedModule::openEntry(LibavFunctions::kModuleName, "vexari_desktop_create", "the desktop module");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.status().message(),
            (exeDir / "libvexari_player.so").string() + " is not the desktop module (no entry point)");
}

}  // namespace
}  // namespace vexari::platform
