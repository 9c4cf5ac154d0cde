#include "archive/locking.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmora::archive {

CollectionLock::CollectionLock(const std::filesystem::path& account) {
  std::filesystem::create_directories(account);
  const std::filesystem::path file = account / "collector.lock";
  fd_ = core::Fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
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
