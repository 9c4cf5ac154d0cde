// A read-only copy of a folder for tests, refusing writes as a read-only mount does. Tests run as
// root, who ignores permission bits, so the copy is a tmpfs of its own remounted read-only: every
// write then fails with EROFS, for root too. A process that may not mount and is not root gets a
// copy whose write bits are taken away instead (EACCES); otherwise the test is skipped.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace velmora::testing {

class ReadOnlyCopy {
 public:
  // Makes the new folder `at` hold a copy of the tree `source`, read-only from then on.
  ReadOnlyCopy(const std::filesystem::path& source, std::filesystem::path at) : at_(std::move(at)) {
    namespace fs = std::filesystem;
    fs::create_directories(at_);
    constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV;
    if (::mount("tmpfs", at_.c_str(), "tmpfs", kFlags, "size=512m,mode=0700") == 0) {
      mounted_ = true;
      copy(source);
      if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | kFlags, nullptr) != 0) {
        why_ = std::string("cannot remount read-only: ") + std::strerror(errno);
        return;
      }
    } else if (::geteuid() != 0) {
      copy(source);
      set_write_bits(false);
      chmodded_ = true;
    } else {
      why_ = std::string("root without the right to mount: ") + std::strerror(errno);
      return;
    }
    ready_ = true;
  }
  ~ReadOnlyCopy() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    if (chmodded_) set_write_bits(true);
  }
  ReadOnlyCopy(const ReadOnlyCopy&) = delete;
  ReadOnlyCopy& operator=(const ReadOnlyCopy&) = delete;

  // False when no read-only folder could be made here (the test should skip); why() says why.
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return at_; }

 private:
  void copy(const std::filesystem::path& source) {
    std::filesystem::copy(
        source, at_,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }
  void set_write_bits(bool on) {
    namespace fs = std::filesystem;
    const auto change = [on](const fs::path& path) {
      std::error_code ignored;
      fs::permissions(path, fs::perms::owner_write,
                      on ? fs::perm_options::add : fs::perm_options::remove, ignored);
    };
    change(at_);
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(at_, ignored)) {
      if (!entry.is_symlink()) change(entry.path());
    }
  }

  std::filesystem::path at_;
  bool mounted_ = false;
  bool chmodded_ = false;
  bool ready_ = false;
  std::string why_;
};

}  // namespace velmora::testing
