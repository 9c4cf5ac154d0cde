/*
 * Exercises prepared statements that a Connection hands out again for the same SQL text. A
 * Statement must come back without old rows or bindings, must not be shared while another holder
 * is stepping it, and must stay usable across schema changes and a moved or destroyed connection.
 * The fixture gives the tests a small tree of four rows in a database file that a second
 * connection can open too.
 */
#include "archive/sqlite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velmora::archive {
namespace {

using core::Json;

constexpr std::chrono::milliseconds kWait{100};

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // WAL mode lets another connection commit while a read is open here, which the reset test
    // needs: the question there is a stale snapshot, not a blocked write.
    db.exec(
        "PRAGMA journal_mode = WAL;"
        "CREATE TABLE t (id INTEGER PRIMARY KEY, parent INTEGER, name TEXT UNIQUE);"
        "INSERT INTO t VALUES (1, NULL, 'a'), (2, 1, 'b'), (3, 1, 'c'), (4, 2, 'd');");
  }

  std::vector<std::string> names(std::string_view sql) {
    std::vector<std::string> out;
    for (const Json& row : db.rows(sql)) out.push_back(row.at("name").get<std::string>());
    return out;
  }

  // Must come before db, so that the connection closes before the directory is deleted.
  testing::TempDir dir;
  Connection db{dir / "a.sqlite3", Access::ReadWrite, kWait};
};

TEST_F(StatementCacheTest, NestedUseOfTheSameTextKeepsTheOuterRows) {
  static constexpr std::string_view kChildren = "SELECT id FROM t WHERE parent IS ? ORDER BY id";
  std::vector<std::string> seen;
  Statement outer = db.prepare(kChildren);
  // Parent 1 yields rows 2 and 3. The inner statement then finds 4 under 2 and nothing under 3,
  // giving "2:4" and "3:". Sharing one handle would rebind the outer query halfway through.
  outer.bind_all(1);
  while (outer.step()) {
    const std::int64_t id = outer.integer(0);
    Statement inner = db.prepare(kChildren);
    inner.bind_all(id);
    std::string line = std::to_string(id) + ":";
    while (inner.step()) line += std::to_string(inner.integer(0));
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"2:4", "3:"}));
}

TEST_F(StatementCacheTest, AStatementComesBackResetAndUnbound) {
  static constexpr std::string_view kTagged = "SELECT ? AS tag, name FROM t ORDER BY id";
  {
    Statement half = db.prepare(kTagged);
    half.bind_all("old");
    ASSERT_TRUE(half.step());  // dropped in the middle of its rows
  }
  // Left unreset, the read above would still be open: this connection would keep its old
  // snapshot and miss another connection's write.
  Connection other(dir / "a.sqlite3", Access::ReadWrite, kWait);
  other.run("INSERT INTO t VALUES (5, NULL, 'e')");
  EXPECT_EQ(names("SELECT name FROM t WHERE id > 4"), (std::vector<std::string>{"e"}));

  Statement again = db.prepare(kTagged);
  std::string all;
  while (again.step()) {
    EXPECT_TRUE(again.is_null(0)) << "the last holder's binding leaked";
    all += again.text(1);
  }
  EXPECT_EQ(all, "abcde");
}

TEST_F(StatementCacheTest, AFailedWriteLeavesItsTextUsable) {
  static constexpr std::string_view kInsert = "INSERT INTO t (id, name) VALUES (?, ?)";
  // The name 'a' belongs to row 1, so the UNIQUE constraint refuses the insert and id 9 stays free
  // for the retry with the same text.
  EXPECT_THROW(db.run(kInsert, 9, "a"), DatabaseError);
  EXPECT_EQ(db.run(kInsert, 9, "z"), 1);
  EXPECT_EQ(names("SELECT name FROM t WHERE id = 9"), (std::vector<std::string>{"z"}));
}

TEST_F(StatementCacheTest, SeesTheSchemaChangeOfACachedText) {
  // This run puts the three-column form of the text in use; after the ALTER the same text must
  // report four columns rather than the old layout.
  ASSERT_EQ(db.row("SELECT * FROM t")->size(), 3u);
  db.exec("ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x'");
  const Json row = *db.row("SELECT * FROM t");
  EXPECT_EQ(row.size(), 4u);
  EXPECT_EQ(row.at("extra"), "x");
}

TEST_F(StatementCacheTest, ManyTextsNeverTakeAStatementInUse) {
  Statement held = db.prepare("SELECT name FROM t ORDER BY id");
  ASSERT_TRUE(held.step());
  // Two hundred distinct texts press on the cache while held stands on row 'a'. Evicting or
  // resetting it would change the rest, which must be exactly b, c and d.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(db.row("SELECT " + std::to_string(i) + " AS n")->at("n"), i);
  }
  std::string rest;
  while (held.step()) rest += held.text(0);
  EXPECT_EQ(rest, "bcd");
}

TEST_F(StatementCacheTest, AStatementMayOutliveItsConnection) {
  Statement held = db.prepare("SELECT name FROM t ORDER BY id");
  {
    // held was prepared through db but must work on after ownership moves, and moved is destroyed
    // at the end of the block while held still exists.
    Connection moved = std::move(db);
    ASSERT_TRUE(held.step());
    EXPECT_EQ(held.text(0), "a");
    EXPECT_EQ(moved.row("SELECT count(*) AS n FROM t")->at("n"), 4);
  }
  // The connection is gone; the statement is finalised when it goes (the sanitizers watch).
}

}  // namespace
}  // namespace velmora::archive
