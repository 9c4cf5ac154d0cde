/*
 * Tests the file helpers against a real file system, with each test working in a temporary folder
 * of its own. Writes are judged by their outcome: the bytes read back, the permission bits, and
 * the set of names left in the folder, where a leftover temporary would show up. The failure test
 * also changes limits and signal handling for the whole process, so it puts both back before it
 * checks results. The descriptor test asks the kernel directly whether a number is still open.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/temp_dir.h"

namespace velmora::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Looks at one level only. The sorted set makes comparisons independent of the order in which the
// directory lists its entries.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The mask drops the file type and the set-id and sticky bits, leaving the nine permission bits.
// If stat fails, the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return info.st_mode & 0777;
}

// The umask can only be read by setting it, so it is 0 for a moment before being restored. It
// belongs to the whole process: a file created by another thread in between would get wider
// permissions.
unsigned current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A closed number makes fcntl fail. The system reuses numbers, so ask before anything else opens a
// descriptor.
bool is_open_descriptor(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(WriteAtomically, WritesTheBytesUnderTheFinalNameAndLeavesNothingElse) {
  struct Case {
    std::string bytes;
    Durability durability;
    Access access;
    TemporaryName temporary;
  };
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  // The explicit length 10 keeps the bytes after the embedded NUL; without it the string would end
  // after three characters.
  const Case cases[] = {
      {"{\"uin\": \"1\"}", Durability::kDurable, Access::kShared, {}},
      {std::string("nul\0inside", 10), Durability::kCache, Access::kOwnerOnly, {}},
      {"", Durability::kDurable, Access::kOwnerOnly, {}},
      {big, Durability::kCache, Access::kOwnerOnly, {".thumb-", ".jpg"}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path target = dir / "final.bin";
    // Writing twice makes the second call replace an existing file. In the empty case this shows
    // that none of the old text survives.
    write_atomically(target, "an older version", c.durability, c.access, c.temporary);
    write_atomically(target, c.bytes, c.durability, c.access, c.temporary);
    EXPECT_EQ(read_file(target), c.bytes);
    EXPECT_THAT(names_in(dir.path()), ElementsAre("final.bin"));
    // With a umask of 022, shared access gives 0666 & ~022 = 0644; owner-only access expects 0600
    // whatever the umask.
    EXPECT_EQ(mode_of(target), c.access == Access::kOwnerOnly ? 0600u : 0666u & ~current_umask());
  }
}

// Each failure strikes at another step: creating the temporary, writing it, renaming it.
TEST(WriteAtomically, AFailedWriteLeavesNoTemporaryAndTheOldFileUntouched) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> prepare;  // gives the path to write
  };
  const Case cases[] = {
      {"missing folder", [](const fs::path& dir) { return dir / "absent" / "final.bin"; }},
      {"final name taken by a folder",
       [](const fs::path& dir) {
         fs::create_directory(dir / "taken");
         return dir / "taken";
       }},
      {"file size limit reached mid-write", [](const fs::path& dir) {
         struct rlimit limit {};
         ::getrlimit(RLIMIT_FSIZE, &limit);
         // Only the soft limit is lowered, so the test can raise it again without privileges. The
         // 65536 bytes written later are sixteen times this limit.
         limit.rlim_cur = 4096;
         ::setrlimit(RLIMIT_FSIZE, &limit);
         return dir / "final.bin";
       }}};
  const std::string bytes(64 * 1024, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_atomically(dir / "final.bin", "old", Durability::kDurable);

    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
    const fs::path target = c.prepare(dir.path());
    // Taken after the preparation, so that the folder "taken" counts as expected.
    const std::set<std::string> prepared = names_in(dir.path());
    for (const Durability durability : {Durability::kDurable, Durability::kCache}) {
      EXPECT_THROW(write_atomically(target, bytes, durability, Access::kOwnerOnly), IOError);
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(names_in(dir.path()), prepared);
    EXPECT_EQ(read_file(dir / "final.bin"), "old");
    // Only the "taken" case gets here: a temporary moved inside the folder would not show in the
    // listing above.
    if (fs::is_directory(target)) {
      EXPECT_TRUE(fs::is_empty(target));
    }
  }
}

TEST(RemoveTemporaries, RemovesWhatAnInterruptedWriteLeftAndNothingElse) {
  testing::TempDir dir;
  const fs::path folder = dir.path();
  // Left by a write that a kill interrupted: its temporary, made the default way.
  write_atomically(folder / "kept.json", "{}", Durability::kCache);
  // Both names end in a dot, sixteen lower-case hex digits and ".part", the form that gets
  // removed. The names further down each miss one part of it, such as fifteen digits or upper-case
  // letters.
  for (const char* name : {"trial-report.json.0123456789abcdef.part", "x.ffffffffffffffff.part"}) {
    write_atomically(folder / name, "half", Durability::kCache);
  }
  // Names that only look alike, a fixed part name a later write takes over, and a folder.
  for (const char* name : {"p1-ab.jpg.part", "a.0123456789abcde.part", "a.0123456789ABCDEF.part",
                           "a_0123456789abcdef.part", "a.0123456789abcdef.partial"}) {
    write_atomically(folder / name, "x", Durability::kCache);
  }
  fs::create_directory(folder / "d.0123456789abcdef.part");
  fs::create_directory(folder / "sub");
  // The name matches, but the file lies one level down and must survive, since the clean-up does
  // not descend.
  write_atomically(folder / "sub" / "y.0123456789abcdef.part", "x", Durability::kCache);

  remove_temporaries(folder);
  EXPECT_EQ(names_in(folder), (std::set<std::string>{
                                  "kept.json", "p1-ab.jpg.part", "a.0123456789abcde.part",
                                  "a.0123456789ABCDEF.part", "a_0123456789abcdef.part",
                                  "a.0123456789abcdef.partial", "d.0123456789abcdef.part", "sub"}));
  EXPECT_EQ(names_in(folder / "sub"), (std::set<std::string>{"y.0123456789abcdef.part"}));
  remove_temporaries(folder / "missing");  // a folder that is not there is no failure
}

TEST(ReadFile, AMissingFileFailsOrIsAbsentAndOtherFailuresAlwaysThrow) {
  testing::TempDir dir;
  write_atomically(dir / "present", "bytes", Durability::kCache);
  EXPECT_EQ(read_file(dir / "present"), "bytes");
  EXPECT_EQ(read_file_if_exists(dir / "present"), "bytes");

  EXPECT_THROW(read_file(dir / "missing"), IOError);
  EXPECT_EQ(read_file_if_exists(dir / "missing"), std::nullopt);
  // A folder exists but cannot be read as a file: that is a failure, not an absence.
  EXPECT_THROW(read_file(dir.path()), IOError);
  EXPECT_THROW(read_file_if_exists(dir.path()), IOError);
}

TEST(Fd, ClosesWhatItOwnsOnceAndHandsItOverOnMove) {
  const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    Fd owner(first);
    Fd moved(std::move(owner));
    EXPECT_FALSE(owner.is_open());
    EXPECT_EQ(moved.get(), first);
    // The temporary dies at the end of this statement, so the second descriptor stays open only if
    // the move emptied it.
    moved = Fd(second);  // the first is closed, the second taken over
    EXPECT_FALSE(is_open_descriptor(first));
    EXPECT_TRUE(is_open_descriptor(second));
  }
  EXPECT_FALSE(is_open_descriptor(second));

  Fd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int released = kept.release();
  EXPECT_FALSE(kept.is_open());
  // Closing an empty owner reports success and leaves the released descriptor alone.
  EXPECT_EQ(kept.close(), 0);
  EXPECT_TRUE(is_open_descriptor(released));
  EXPECT_EQ(Fd(released).close(), 0);
  EXPECT_FALSE(is_open_descriptor(released));
}

}  // namespace
}  // namespace velmora::core
