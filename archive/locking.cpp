#include "archive/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmora::archive {

CollectionLock::CollectionLock(const std::filesystem::path& account) {
  std::filesystem::create_directories(account);
  const std::filesystem::path file = account / "collector.lock";
  fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    throw core::IOError("cannot open " + file.string() + ": " + std::strerror(errno));
  }
  // flock() locks belong to the open file description; fcntl() record locks would belong to the
  // process and let a second holder in the same process through.
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) throw CollectionBusy(std::string(kCollectionBusyMessage));
    throw core::IOError("cannot lock " + file.string() + ": " + std::strerror(error));
  }
}

CollectionLock::~CollectionLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace velmora::archive
