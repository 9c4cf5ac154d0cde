/*
 * Checks that an account folder admits one collector at a time, within a process and across
 * processes, and that the lock is given up when the work returns or throws. The tests use
 * collection_lock, which runs a callable under the lock and hands back its result, and
 * CollectionLock, which holds for a scope.
 */
#include "archive/locking.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/read_only.h"
#include "support/temp_dir.h"

namespace velmora::archive {
namespace {

TEST(CollectionLock, RefusesASecondHolderInTheSameProcess) {
  testing::TempDir dir;
  const auto account = dir / "123";
  collection_lock(account, [&] {
    try {
      collection_lock(account, [] {});
      ADD_FAILURE() << "second holder let in";
    } catch (const CollectionBusy& e) {
      EXPECT_STREQ(e.what(), "这个账号已有采集任务运行，请先在另一个窗口停止任务");
    }
  });
  // The lock file outlives the lock. Its presence alone does not block, as the next call gets in
  // and returns 7.
  EXPECT_TRUE(std::filesystem::exists(account / "collector.lock"));
  EXPECT_EQ(collection_lock(account, [] { return 7; }), 7);
}

TEST(CollectionLock, RefusesAnotherProcessWhileHeld) {
  testing::TempDir dir;
  const auto account = dir / "123";
  collection_lock(account, [&] {
    // The child answers through its exit status, and _exit keeps it from returning into the test
    // body, where it would destroy its copy of dir.
    const pid_t child = ::fork();
    if (child == 0) {
      try {
        CollectionLock lock(account);
      } catch (const CollectionBusy&) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);
  });
}

TEST(CollectionLock, AnErrorInTheWorkReleasesTheLockAndPassesThrough) {
  testing::TempDir dir;
  const auto account = dir / "123";
  EXPECT_THROW(collection_lock(account, []() -> int { throw core::ValueError("boom"); }),
               core::ValueError);
  // A lock left behind by the throw would make this call fail with CollectionBusy.
  EXPECT_NO_THROW(collection_lock(account, [] {}));
}

// A read-only folder (here a read-only mount): a reader still locks, so that a writer through
// another mount is kept out; a writer is refused with a message that says why.
TEST(CollectionLock, OnAReadOnlyFolderAReaderLocksAndAWriterIsToldWhy) {
  testing::TempDir dir;
  { CollectionLock made(dir / "source" / "123"); }  // leaves collector.lock behind
  // Account 123 has a lock file, 124 only its folder, and 125 is not there at all.
  std::filesystem::create_directories(dir / "source" / "124");
  testing::ReadOnlyCopy copy(dir / "source", dir / "root");
  if (!copy.ready()) GTEST_SKIP() << copy.why();
  const auto root = dir / "root";
  EXPECT_FALSE(is_writable(root));
  EXPECT_TRUE(is_writable(dir / "source"));

  {
    CollectionLock reading(root / "123", LockUse::Read);
    EXPECT_THROW(CollectionLock(root / "123", LockUse::Read), CollectionBusy);
  }
  EXPECT_NO_THROW(CollectionLock(root / "124", LockUse::Read));  // no lock file: nothing to hold
  for (const char* account : {"123", "125"}) {
    SCOPED_TRACE(account);
    try {
      CollectionLock writing(root / account);
      ADD_FAILURE() << "a writer was let in";
    } catch (const ReadOnlyFolder& error) {
      EXPECT_EQ(error.kind(), "OSError");
      EXPECT_THAT(error.what(), ::testing::HasSubstr("数据目录是只读的"));
    }
  }
}

}  // namespace
}  // namespace velmora::archive
