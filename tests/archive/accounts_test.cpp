/*
 * Checks how the account folders under a data directory are listed, summarised and chosen from.
 * Each test builds its own temporary directory out of real archives and hand-written files, some
 * deliberately broken, and compares the results with exact values. Broken input must lead to a
 * shorter list or a fallback, not to an error. Modification times are set by hand after the last
 * write, because any later write would move them.
 */
#include "archive/accounts.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include <gtest/gtest.h>

#include "archive/storage.h"
#include "support/temp_dir.h"

namespace velmora::archive {
namespace {

namespace fs = std::filesystem;
using core::Json;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Only the modification time gets the quarter second, so 1000 reads back as 1000.25. A result of
// 1000 would mean that the fraction was lost or the access time was used.
void set_mtime(const fs::path& path, long seconds) {
  const timeval times[2] = {{seconds, 0}, {seconds, 250000}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

std::vector<std::string> uins(const Json& list) {
  std::vector<std::string> out;
  for (const Json& p : list) out.push_back(p["uin"]);
  return out;
}

TEST(Profiles, ListsOnlyReadableAccountFoldersInTextOrder) {
  testing::TempDir root;
  // Each temporary creates its archive and closes it at once, so the files can be damaged below
  // without an open connection.
  for (const char* uin : {"123", "9", "10", "77", "88"}) Archive{root / uin};
  fs::create_directories(root / "abc");
  Archive{root / "abc"};  // an archive in a folder whose name is not a number
  fs::create_directories(root / "124");
  write(root / "125", "");
  write(root / "77" / "profile.json", "{not json");
  write(root / "88" / "archive.sqlite3", "this is no database, just some bytes of text......");
  // The journal may already be gone, and that is no failure here.
  std::error_code ignored;
  fs::remove(root / "88" / "archive.sqlite3-wal", ignored);

  // Text order puts "123" before "9". The damaged 77 and 88 are missing here, yet remain among the
  // choices below; 124 has no archive, 125 is a plain file and "abc" is no number, so neither list
  // has them.
  EXPECT_EQ(uins(profiles(root.path())), (std::vector<std::string>{"10", "123", "9"}));
  EXPECT_EQ(account_choices(root.path()), (std::vector<std::string>{"10", "123", "77", "88", "9"}));
}

TEST(Profiles, SummarisesCountsNicknameAndTheLaterModificationTime) {
  testing::TempDir root;
  write(root / "123" / "profile.json", R"({"nickname": "", "uin": "123"})");
  {
    // While a writer holds the archive, its journal carries the newest writes.
    Archive archive(root / "123");
    archive.ingest(Json::array(
        {Json{{"source", "visible"},
              {"record_key", "t"},
              {"source_id", "t"},
              {"content", "x"},
              {"photos", Json::array({Json::array({"https://a1.qpic.cn/psc?/1/b"})})}}}));
    archive.db.run("UPDATE media SET state = 'saved'");
    set_mtime(root / "123" / "archive.sqlite3", 1000);
    set_mtime(root / "123" / "archive.sqlite3-wal", 2000);
    Json list = profiles(root.path());
    ASSERT_EQ(list.size(), 1u);
    // An empty nickname falls back to the account number.
    EXPECT_EQ(list[0]["nickname"], "123");
    EXPECT_EQ(list[0]["posts"], 1);
    EXPECT_EQ(list[0]["photos"], 1);
    EXPECT_DOUBLE_EQ(list[0]["modified"].get<double>(), 2000.25);
  }
  // Listing leaves an empty journal behind; it must not count as a write.
  set_mtime(root / "123" / "archive.sqlite3", 1000);
  // The second round is the one that meets the journal left by the first.
  for (int round = 0; round < 2; ++round) {
    EXPECT_DOUBLE_EQ(profiles(root.path())[0]["modified"].get<double>(), 1000.25);
  }

  write_profile(root / "123", "小明", "123");
  std::ifstream in(root / "123" / "profile.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            R"({"nickname": "小明", "uin": "123"})");
  EXPECT_EQ(profiles(root.path())[0]["nickname"], "小明");
}

TEST(Selected, FallsBackToTheFirstChoice) {
  testing::TempDir root;
  EXPECT_EQ(selected(root.path(), {"1", "2"}), "1");
  EXPECT_EQ(selected(root.path(), {}), std::nullopt);
  remember(root.path(), "2");
  EXPECT_EQ(selected(root.path(), {"1", "2"}), "2");
  // The remembered "2" is not on offer, so the first choice wins; a stored selection counts only
  // while it is among the choices.
  EXPECT_EQ(selected(root.path(), {"1", "3"}), "1");
  EXPECT_FALSE(fs::exists(root / "selected-account.tmp"));
  std::ifstream in(root / "selected-account.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"uin": "2"})");
  write(root / "selected-account.json", "[broken");
  // A file that does not parse is treated as if nothing had been remembered.
  EXPECT_EQ(selected(root.path(), {"1", "2"}), "1");
}

}  // namespace
}  // namespace velmora::archive
