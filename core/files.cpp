/*
 * Writes a file by filling a temporary sibling and renaming it onto the final name, sweeps up the
 * siblings that dead processes left behind, and reads whole files into memory. The temporary
 * object ties the descriptor to its path: any exception before the rename unwinds through its
 * destructor, which closes and unlinks. Durable writes depend on the order sync, close, rename,
 * folder sync. Failures carry the path in an IOError, while the sweep skips over whatever it
 * cannot handle.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/crypto.h"
#include "core/errors.h"

namespace velmora::core {
namespace {

namespace fs = std::filesystem;

// A clash of 16 random hex digits is all but impossible; the bound only keeps a folder that
// answers EEXIST to everything from looping forever.
constexpr int kNameAttempts = 16;
// Used both to build the names and to recognise them in remove_temporaries, so the two stay in
// step.
constexpr std::size_t kRandomDigits = 16;

// Takes the error number as an argument because cleanup calls made before it, such as unlink, may
// overwrite errno.
[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw IOError(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

// The temporary sibling: created exclusively under a fresh name, removed when the write ends
// unless it was renamed onto its final name.
class Temporary {
 public:
  Temporary(const fs::path& target, Access access, const TemporaryName& name) {
    const std::string prefix =
        name.prefix.empty() ? target.filename().string() + "." : std::string(name.prefix);
    const int mode = access == Access::kOwnerOnly ? 0600 : 0666;
    int error = 0;
    if (!name.unique) {
      // No dot is added here, unlike in the unique form, since the suffix brings its own: "p1.jpg"
      // gives "p1.jpg.part".
      path_ = target.parent_path() /
              ((name.prefix.empty() ? target.filename().string() : std::string(name.prefix)) +
               std::string(name.suffix));
      fd_ = Fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
      error = errno;
    }
    for (int attempt = 0; name.unique && attempt < kNameAttempts && !fd_.is_open(); ++attempt) {
      path_ =
          target.parent_path() / (prefix + random_hex(kRandomDigits) + std::string(name.suffix));
      // O_EXCL refuses an existing name, so another writer's temporary is never opened. Only that
      // clash (EEXIST) earns a new name; other errors end the loop at once.
      fd_ = Fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      error = errno;
      if (!fd_.is_open() && error != EEXIST) break;
    }
    if (!fd_.is_open()) fail("cannot create", path_, error);
    // The umask may have taken more than the group's and others' bits away.
    if (access == Access::kOwnerOnly && ::fchmod(fd_.get(), 0600) != 0) {
      error = errno;
      ::unlink(path_.c_str());  // the destructor does not run for a throwing constructor
      fail("cannot restrict", path_, error);
    }
  }
  // After renamed() the path is empty, and nothing is unlinked.
  ~Temporary() {
    fd_.close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  const fs::path& path() const { return path_; }
  Fd& fd() { return fd_; }
  void renamed() { path_.clear(); }

 private:
  fs::path path_;
  Fd fd_;
};

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) fail("cannot write", path, errno);
    // Zero bytes written for a non-empty request would repeat forever, so it is reported as a full
    // disk.
    if (written == 0) fail("cannot write", path, ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The rename lives in the folder: without this a crash could forget it.
void sync_folder(const fs::path& folder) {
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.is_open()) fail("cannot open", folder, errno);
  if (::fsync(dir.get()) != 0) fail("cannot sync", folder, errno);
}

enum class Missing { kFails, kAbsent };

std::optional<std::string> read_whole(const fs::path& path, Missing missing) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) {
    if (errno == ENOENT && missing == Missing::kAbsent) return std::nullopt;
    throw IOError("cannot read " + path.string());
  }
  // Room for the whole file and one byte more, so that a file of the size fstat gave ends with a
  // single further read that sees its end.
  struct stat info {};
  // A failed fstat or a reported size of 0 only means starting with one byte and doubling from
  // there. For a size of 10 the buffer is 11: one read fills 10, the next asks for 1 and gets 0.
  const std::size_t expected = ::fstat(file.get(), &info) == 0 && info.st_size > 0
                                   ? static_cast<std::size_t>(info.st_size)
                                   : 0;
  std::string bytes(expected + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    // A full buffer must grow first: a read of length 0 returns 0 and would pass for the end of
    // the file.
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(file.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IOError("cannot read " + path.string());
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace

void write_atomically(const fs::path& path, std::string_view bytes, Durability durability,
                      Access access, const TemporaryName& temporary,
                      const WriteObserver& observer) {
  if (observer) observer(WriteStep::kBeforeCreate);
  Temporary part(path, access, temporary);
  // With an observer, 5 bytes go out as 2, then the callback, then the remaining 3.
  if (observer) {
    write_all(part.fd().get(), bytes.substr(0, bytes.size() / 2), part.path());
    observer(WriteStep::kHalfWritten);
    bytes.remove_prefix(bytes.size() / 2);
  }
  write_all(part.fd().get(), bytes, part.path());
  // Must precede the rename, or a crash could leave the final name on data that never reached the
  // disk.
  if (durability == Durability::kDurable && ::fsync(part.fd().get()) != 0) {
    fail("cannot sync", part.path(), errno);
  }
  // Closed explicitly while the target is still untouched, so that a late write error stops the
  // rename.
  if (part.fd().close() != 0) fail("cannot close", part.path(), errno);
  if (observer) observer(WriteStep::kBeforeRename);
  if (::rename(part.path().c_str(), path.c_str()) != 0) fail("cannot rename onto", path, errno);
  part.renamed();
  if (durability == Durability::kDurable) {
    // A bare file name has an empty parent path, which cannot be opened; its folder is the current
    // one.
    sync_folder(path.has_parent_path() ? path.parent_path() : fs::path("."));
  }
}

void remove_temporaries(const fs::path& folder) {
  std::error_code status;
  for (fs::directory_iterator it(folder, status), end; !status && it != end; it.increment(status)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view kSuffix = ".part";
    // The shortest match has 23 characters: one for the name, a dot, 16 digits and ".part". This
    // bound also keeps the unsigned subtractions below from wrapping.
    if (name.size() < kRandomDigits + 1 + kSuffix.size() + 1 || !name.ends_with(kSuffix)) continue;
    const std::string_view digits =
        std::string_view(name).substr(name.size() - kSuffix.size() - kRandomDigits, kRandomDigits);
    const char dot = name[name.size() - kSuffix.size() - kRandomDigits - 1];
    const bool hex = std::all_of(digits.begin(), digits.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    std::error_code kind;
    // is_regular_file follows links, so symlinks need their own test.
    if (dot != '.' || !hex || !it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

std::string read_file(const fs::path& path) {
  // With kFails a missing file throws, so the optional always holds a value here.
  return *read_whole(path, Missing::kFails);
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  return read_whole(path, Missing::kAbsent);
}

Fd::~Fd() {
  close();
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and keep none.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  // The member is cleared before the system call, so even a failed close is not repeated by the
  // destructor on a number that may since have been reused.
  return ::close(release());
}

}  // namespace velmora::core
