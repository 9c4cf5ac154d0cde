// The collection lock: an exclusive, non-blocking advisory lock on "collector.lock" in an account
// folder, so that only one collector, photo back-fill or start-up repair writes an account at a
// time, whether the other holder is in this process or another.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/errors.h"
#include "core/files.h"

namespace velmora::archive {

using core::CollectionBusy;

inline constexpr std::string_view kCollectionBusyMessage =
    "这个账号已有采集任务运行，请先在另一个窗口停止任务";

// Holds the lock for its lifetime. The lock belongs to a freshly opened file description, so a
// second holder in the same process is refused like one in another process.
class CollectionLock {
 public:
  // Creates the folder when missing and takes the lock; CollectionBusy when it is held; IOError
  // when the file cannot be opened or locked.
  explicit CollectionLock(const std::filesystem::path& account);
  ~CollectionLock();
  CollectionLock(const CollectionLock&) = delete;
  CollectionLock& operator=(const CollectionLock&) = delete;

 private:
  core::Fd fd_;
};

// Runs `work` while holding the account's collection lock; the lock is released however `work`
// ends, and its error goes on to the caller.
template <typename Work>
decltype(auto) collection_lock(const std::filesystem::path& account, Work&& work) {
  CollectionLock lock(account);
  return work();
}

}  // namespace velmora::archive
