#include "archive/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace velmora::archive {
namespace {

namespace fs = std::filesystem;

// The errors of a write that the folder itself refuses. Root meets EPERM on an immutable folder.
bool read_only_error(int error) {
  return error == EROFS || error == EACCES || error == EPERM;
}

std::string read_only_message(const fs::path& folder) {
  return "数据目录是只读的，无法写入：" + folder.string() +
         "。已有档案仍可浏览、检查（velmora "
         "verify）和导出到其他位置；要采集，请换一个可写的数据目录";
}

}  // namespace

ReadOnlyFolder::ReadOnlyFolder(const fs::path& folder, core::SourceLocation where)
    : core::IOError(read_only_message(folder), where) {}

bool is_writable(const fs::path& folder) {
  // The effective ids, as an open would be judged; a read-only mount answers EROFS even to root.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0) return true;
  return !read_only_error(errno);
}

void require_writable(const fs::path& folder) {
  if (!is_writable(folder)) throw ReadOnlyFolder(folder);
}

CollectionLock::CollectionLock(const fs::path& account, LockUse use) {
  const fs::path file = account / "collector.lock";
  if (use == LockUse::Write) {
    std::error_code made;
    fs::create_directories(account, made);
    if (made) {
      if (read_only_error(made.value())) throw ReadOnlyFolder(account);
      throw fs::filesystem_error("cannot create directory", account, made);
    }
  }
  fd_ = core::Fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd_.is_open() && read_only_error(errno)) {
    if (use == LockUse::Write) throw ReadOnlyFolder(account);
    // flock() needs no write access: a reader still keeps a writer elsewhere out.
    fd_ = core::Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // No lock file where none can be made: no collector has ever held this folder's lock.
    if (!fd_.is_open() && errno == ENOENT) return;
  }
  if (!fd_.is_open()) {
    throw core::IOError("cannot open " + file.string() + ": " + std::strerror(errno));
  }
  // flock() locks belong to the open file description; fcntl() record locks would belong to the
  // process and let a second holder in the same process through.
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    fd_.close();
    if (error == EWOULDBLOCK) throw CollectionBusy(std::string(kCollectionBusyMessage));
    throw core::IOError("cannot lock " + file.string() + ": " + std::strerror(error));
  }
}

CollectionLock::~CollectionLock() {
  // fd_ closes the file after this.
  if (fd_.is_open()) ::flock(fd_.get(), LOCK_UN);
}

}  // namespace velmora::archive
