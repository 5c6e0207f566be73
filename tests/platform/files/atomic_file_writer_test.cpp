// Atomic replacement: the whole new content or the old, never a part.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/atomic_file_writer.h"
#include "support/test_support.h"

namespace vexari::platform {
namespace {

using testing::TempDir;

TEST(AtomicFile, ReplacesWholeAndLeavesTheTargetAloneOnFailure) {
  TempDir dir;
  const auto target = dir / "item";
  testing::writeFile(target, "old");
  // The requested mode is applied to the new file, checked here as 0640 after the replace.
  EXPECT_TRUE(writeFileAtomically(target, "new", 0640).ok());
  EXPECT_EQ(testing::readFile(target), "new");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  {
    // A writer destroyed without commit leaves the target as it was and removes its temporary
    // file.
    AtomicFileWriter abandoned(target, 0600);
    (void)abandoned.write("partial");
  }  // never committed
  EXPECT_EQ(testing::readFile(target), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temp left

  // A missing parent directory makes the first step, creating the temporary file, fail, and that
  // step is named in the message.
  const Status failed = writeFileAtomically(dir / "no-such-dir" / "x", "y", 0600);
  const std::string error = failed.message();
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(error.find("cannot create a temporary file"), std::string::npos) << error;
}

TEST(AtomicFile, DirectoryFormWritesWhereTheDescriptorPointsAndCanKeepTheTarget) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a");
  // The descriptor refers to the directory itself, not to its path, so it keeps working after the
  // rename.
  const int dirFd = ::open((dir / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  std::filesystem::rename(dir / "a", dir / "b");  // the path moves; the descriptor does not
  {
    // The name is resolved relative to dirFd, so the file ends up in "b" even though the
    // descriptor was opened on "a".
    AtomicFileWriter writer(dirFd, "item", 0600);
    (void)writer.write("first");
    EXPECT_TRUE(writer.commit().ok());
  }
  {
    AtomicFileWriter writer(dirFd, "item", 0600);
    (void)writer.write("second");
    // With replaceExisting false, commit refuses an existing target with EEXIST and leaves "first"
    // in place.
    const Status kept = writer.commit(/*replaceExisting=*/false);
    EXPECT_FALSE(kept.ok());
    EXPECT_EQ(kept.errorNumber(), EEXIST);
  }
  ::close(dirFd);
  EXPECT_EQ(testing::readFile(dir / "b" / "item"), "first");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  // One entry means the refused commit also removed its temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "b"), {}), 1);  // no temp left
}

}  // namespace
}  // namespace vexari::platform
