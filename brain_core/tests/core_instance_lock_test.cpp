// The single-instance lock (core/instance_lock.hpp): its path rule, its
// exclusion, and how a holder recognises its own file.
#include "core/instance_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "test_support.hpp"

namespace brain_core {
namespace {

namespace fs = std::filesystem;

// An explicit path wins. Without one the lock sits beside the database, and a bare database name,
// which has no directory, sends it to the temporary directory.
TEST(InstanceLock, LockPathRule) {
  EXPECT_EQ(default_lock_path(std::string("/x/my.lock"), "/data/brain_state.db"), fs::path("/x/my.lock"));
  EXPECT_EQ(default_lock_path(std::nullopt, "/data/brain_state.db"), fs::path("/data/velmorinth.lock"));
  EXPECT_EQ(default_lock_path(std::nullopt, "brain_state.db"), fs::temp_directory_path() / "velmorinth.lock");
}

TEST(InstanceLock, TheLockIsExclusiveAndHoldsThePidLine) {
  TempDir dir;
  const fs::path path = dir.path() / "velmorinth.lock";
  { std::ofstream(path) << "123456789 and more\n"; }
  auto first = acquire_instance_lock(path);
  ASSERT_TRUE(first.ok()) << first.error();
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // The file held a longer text before, so an exact match shows that the old content was cut, not
  // just overwritten from its start.
  EXPECT_EQ(content, std::to_string(::getpid()) + "\n");

  // flock belongs to the open file: a second open in this process is refused too.
  auto second = acquire_instance_lock(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Another Velmorinth instance is running (lockfile: " + path.string() + ")");

  first->release();
  // The lock taken here lives in a temporary, so it ends with this statement. The file itself
  // stays after a release.
  EXPECT_TRUE(acquire_instance_lock(path).ok());
  EXPECT_TRUE(fs::exists(path));

  // The parent directory does not exist and is not created, so the system's own error text comes
  // back.
  auto unopenable = acquire_instance_lock(dir.path() / "missing" / "velmorinth.lock");
  ASSERT_FALSE(unopenable.ok());
  EXPECT_EQ(unopenable.error(), "No such file or directory (os error 2)");
}

TEST(InstanceLock, AHolderRecognisesItsOwnFileUnderAnyName) {
  TempDir dir;
  const fs::path path = dir.path() / "velmorinth.lock";
  auto lock = acquire_instance_lock(path);
  ASSERT_TRUE(lock.ok()) << lock.error();
  // The directory must exist for the path through "sub/.." to resolve.
  fs::create_directories(dir.path() / "sub");
  fs::create_symlink(path, dir.path() / "link.lock");
  EXPECT_TRUE(lock->locks_file(path));
  // This spelling and the symlink below differ from the path that was locked, so comparing path
  // strings would miss both.
  EXPECT_TRUE(lock->locks_file(dir.path() / "sub" / ".." / "velmorinth.lock"));
  EXPECT_TRUE(lock->locks_file(dir.path() / "link.lock"));
  { std::ofstream(dir.path() / "other.lock") << ""; }
  EXPECT_FALSE(lock->locks_file(dir.path() / "other.lock"));
  EXPECT_FALSE(lock->locks_file(dir.path() / "missing.lock"));
  lock->release();
  // The file is still there, but after the release the holder no longer counts it as its own.
  EXPECT_FALSE(lock->locks_file(path));
}

}  // namespace
}  // namespace brain_core
