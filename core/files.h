// Files as the whole system writes and reads them: every write goes through a temporary sibling
// and a rename, so that no reader ever finds half a file under its final name, and reaches the
// disk when its data deserves it; whole-file reads; the owner of a file descriptor.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

// What a crash may cost a finished write_atomically.
enum class Durability {
  // Archive-side data: the bytes and the rename are on the disk before the call returns.
  kDurable,
  // Data that can be made again (image caches): no fsync, so a crash may lose the new file, but
  // it never leaves half of one under the final name.
  kCache,
};

// Who may read a file that write_atomically creates.
enum class Access {
  kShared,     // 0666 less the umask, as any plain create gives
  kOwnerOnly,  // exactly 0600, from the first byte on
};

// How write_atomically names its temporary sibling: `prefix`, 16 random hexadecimal digits, then
// `suffix`. An empty prefix stands for the final name and a dot ("e1.gif.<hex>.part"). Folders
// that look for leftovers rely on these names (".part" under media/, ".thumb-" under thumbnails/).
// Without `unique` the name is `prefix` and `suffix` alone (the final name and `suffix` for an
// empty prefix: "p1-ab12.jpg.part"), so that the next write of the same file takes over what a
// crash left; only for files that one writer at a time writes.
struct TemporaryName {
  std::string_view prefix;
  std::string_view suffix = ".part";
  bool unique = true;
};

// The steps of a write that a test may fail on purpose (photo downloads prove with them that
// nothing half-written is left): before the temporary is created, after half of the bytes are
// in it, before the rename.
enum class WriteStep { kBeforeCreate, kHalfWritten, kBeforeRename };
using WriteObserver = std::function<void(WriteStep)>;

// Puts `bytes` at `path`, replacing any file there: written to a new temporary sibling in the
// same folder, synced when `durability` asks for it, renamed onto `path`, and for kDurable the
// folder synced too. The folder must exist. Throws core::IOError on any failure; the temporary is
// then gone and `path` is untouched, except after a failed sync of the folder, when the new file
// is in place but may not survive a crash. Thread-safe for distinct and for equal paths (the last
// rename wins).
// `observer`, when given, is called at each WriteStep; what it throws ends the write as a failure
// would (the temporary removed, `path` untouched) and passes through unchanged.
void write_atomically(const std::filesystem::path& path, std::string_view bytes,
                      Durability durability, Access access = Access::kShared,
                      const TemporaryName& temporary = {}, const WriteObserver& observer = {});

// Removes from `folder` (not its subfolders) the temporaries that write_atomically leaves when a
// process dies in the middle of a write: files named "<name>.<16 hex digits>.part", as the default
// TemporaryName makes them. Only for a folder that no writer uses at the time (a run holds the
// collection lock of its account). Never throws: what cannot be read or removed stays.
void remove_temporaries(const std::filesystem::path& folder);

// The whole content of the file at `path`. Throws core::IOError ("cannot read <path>") when it
// cannot be opened or read, a missing file included.
std::string read_file(const std::filesystem::path& path);

// The whole content of the file at `path`, or nullopt when there is no such file (ENOENT).
// Throws core::IOError ("cannot read <path>") for every other failure.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// Owns one file descriptor and closes it when destroyed. Move-only; -1 means none.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it; this owner holds none afterwards.
  int release() noexcept;
  // Closes now, so that a late write error is seen: 0, or -1 with errno set. Holds none
  // afterwards either way; closing an owner that holds none gives 0.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace velmora::core
