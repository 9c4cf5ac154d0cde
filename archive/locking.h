// The collection lock: an exclusive, non-blocking advisory lock on "collector.lock" in an account
// folder, so that only one collector, photo back-fill or start-up repair writes an account at a
// time, whether the other holder is in this process or another; and the test of whether a folder
// can be written at all (a read-only data root can be read, never collected into).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/files.h"

namespace velmora::archive {

using core::CollectionBusy;

inline constexpr std::string_view kCollectionBusyMessage =
    "这个账号已有采集任务运行，请先在另一个窗口停止任务";

// A write refused because the folder is read-only (a read-only mount, or no write permission).
// Its kind stays "OSError"; its message says what still works.
class ReadOnlyFolder : public core::IOError {
 public:
  explicit ReadOnlyFolder(const std::filesystem::path& folder,
                          core::SourceLocation where = core::SourceLocation::current());
  std::string_view type_name() const noexcept override { return "velmora.archive.ReadOnlyFolder"; }
};

// True when this process may create files in the existing folder `folder`; false for a
// read-only file system or a folder it may not write (an error other than those counts as
// writable, so that the write itself reports it). Any thread may call it.
bool is_writable(const std::filesystem::path& folder);
// Throws ReadOnlyFolder for `folder` unless is_writable(folder).
void require_writable(const std::filesystem::path& folder);

// What the lock's holder does with the account.
enum class LockUse {
  Write,  // collects, repairs or sets photos back: the folder must be writable
  Read,   // only reads (verify without a fix): a read-only folder is fine
};

// Holds the lock for its lifetime. The lock belongs to a freshly opened file description, so a
// second holder in the same process is refused like one in another process.
class CollectionLock {
 public:
  // LockUse::Write creates the folder when missing and takes the lock; ReadOnlyFolder when the
  // folder (or its parent, for a new one) is read-only. LockUse::Read creates nothing: on a
  // read-only folder it locks the existing lock file through a read-only descriptor (so a writer
  // through another mount is still kept out), and holds nothing when there is none. Both:
  // CollectionBusy when the lock is held; IOError when the file cannot be opened or locked.
  explicit CollectionLock(const std::filesystem::path& account, LockUse use = LockUse::Write);
  ~CollectionLock();
  CollectionLock(const CollectionLock&) = delete;
  CollectionLock& operator=(const CollectionLock&) = delete;

 private:
  core::Fd fd_;
};

// Runs `work` while holding the account's collection lock for writing; the lock is released
// however `work` ends, and its error goes on to the caller.
template <typename Work>
decltype(auto) collection_lock(const std::filesystem::path& account, Work&& work) {
  CollectionLock lock(account);
  return work();
}

}  // namespace velmora::archive
