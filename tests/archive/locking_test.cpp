/*
 * Takes the collection lock of one account directory and tries for it again, from the same process
 * and from a forked child, to show that the second attempt ends in CollectionBusy. Further calls
 * made after the work has returned or thrown must get the lock, so release is tied to leaving
 * collection_lock.
 */
#include "archive/locking.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  // The lock file stays behind after release, so its presence alone does not mean the lock is
  // held: the next call succeeds beside it.
  EXPECT_TRUE(std::filesystem::exists(account / "collector.lock"));
  EXPECT_EQ(collection_lock(account, [] { return 7; }), 7);
}

TEST(CollectionLock, RefusesAnotherProcessWhileHeld) {
  testing::TempDir dir;
  const auto account = dir / "123";
  collection_lock(account, [&] {
    // The child leaves through _exit, which skips destructors; otherwise its copy of dir would
    // remove the directory the parent still uses. Code 3 reports a refusal, 0 a lock that was
    // granted.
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
  EXPECT_NO_THROW(collection_lock(account, [] {}));
}

}  // namespace
}  // namespace velmora::archive
