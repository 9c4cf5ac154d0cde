/*
 * Checks how export folders are named, listed and removed, on trees planted under "exports" in a
 * temporary directory. Ownership is the common thread: a folder belongs to an account through its
 * name or its marker, the two must not disagree, and a manifest must be present. Listing silently
 * skips what fails these rules, while removal throws a ValueError with a specific reason. The
 * removal tests also look at the surrounding files, to prove that a refusal changes nothing and
 * that a removal stays inside its folder.
 */
#include "export/export_folders.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "support/exports.h"
#include "support/temp_dir.h"

namespace velmora::exporting {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::plant_export;
using testing::PlantedExport;

// The account on whose behalf most calls are made; "10002" plays the other account.
constexpr const char* kUin = "10001";

// Keeps the order of the list, so ElementsAre on the result checks the sorting as well as the
// selection.
std::vector<std::string> names(const std::vector<ExportFolder>& folders) {
  std::vector<std::string> out;
  for (const ExportFolder& folder : folders) out.push_back(folder.name);
  return out;
}

// For invalid names the kind and account in the table are placeholders and are not compared. The
// desktop form carries no account, so its account must come back empty.
TEST(ExportNames, ReadTheTwoFormsAndNothingElse) {
  struct Case {
    const char* name;
    bool valid;
    ExportKind kind;
    const char* account;
  };
  const Case cases[] = {
      {"10001-20270104-185617-0a1b2c", true, ExportKind::kRun, "10001"},
      {"desktop-20270104-185617-9f3e", true, ExportKind::kDesktop, ""},
      {"10001-20270104-185617-0A1B2C", false, {}, ""},  // the job's hex is lower case
      {"10001-20271304-185617-0a1b2c", false, {}, ""},  // month 13
      {"10001-20270104-185617-0a1b2", false, {}, ""},
      {"desktop-20270104-185617-9f3e0", false, {}, ""},
      {"-20270104-185617-0a1b2c", false, {}, ""},
      {"123456789012345678901-20270104-185617-0a1b2c", false, {}, ""},  // 21 digits
      {".qzone-export-Ab12Cd", false, {}, ""},
      {".velmora-removing-0011aabb", false, {}, ""},
      {"../10001-20270104-185617-0a1b2c", false, {}, ""},
      {"10001-20270104-185617-0a1b2c/..", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const Case& c : cases) {
    const std::optional<ExportName> parsed = parse_export_name(c.name);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.name;
    // An invalid name has nothing to dereference; its whole check is the line above.
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, c.kind) << c.name;
    EXPECT_EQ(parsed->account, c.account) << c.name;
    // The prefix fits the first nine days of the month, so the stamp of 4 January passes whichever
    // time zone it is read or written in.
    EXPECT_THAT(parsed->created_at, ::testing::StartsWith("2027-01-0")) << c.name;
  }
}

TEST(ExportFolders, ListOnlyTheAccountsOwnExportsNewestFirst) {
  testing::TempDir root;
  plant_export(root.path(), "10001-20260101-080000-aaaaaa", PlantedExport().counts(5, 4, 1));
  plant_export(root.path(), "desktop-20260301-080000-00ff",
               PlantedExport().counts(7, 2, 0).marked(kUin).with_viewer());
  plant_export(root.path(), "10002-20260201-080000-bbbbbb");
  // A desktop name holds no account, so without a marker nothing ties the folder to anyone.
  plant_export(root.path(), "desktop-20260401-080000-0001");  // no marker
  plant_export(root.path(), "desktop-20260402-080000-0002",
               PlantedExport().marked("10002"));  // another's
  plant_export(root.path(), "10001-20260403-080000-cccccc",
               PlantedExport().marked("10002"));  // they disagree
  plant_export(root.path(), "10001-20260404-080000-dddddd", PlantedExport().without_manifest());
  // This one and "notes" carry the right marker but not an export name, so the marker alone must
  // not get them listed.
  plant_export(root.path(), ".qzone-export-Ab12Cd", PlantedExport().marked(kUin));
  plant_export(root.path(), "notes", PlantedExport().marked(kUin));
  fs::create_directories(root / "elsewhere");
  // The link made next has a valid name and leads to a complete export of this account, so it can
  // be left out only for being a link.
  fs::copy(root / "exports" / "10001-20260101-080000-aaaaaa", root / "elsewhere" / "copy",
           fs::copy_options::recursive);
  fs::create_directory_symlink(root / "elsewhere" / "copy",
                               root / "exports" / "10001-20260405-080000-eeeeee");

  const std::vector<ExportFolder> listed = list_exports(root.path(), kUin);
  // Stops the test on a mismatch, because the lines below index the first two entries.
  ASSERT_THAT(names(listed),
              ElementsAre("desktop-20260301-080000-00ff", "10001-20260101-080000-aaaaaa"));
  const ExportFolder& desktop = listed[0];
  EXPECT_EQ(desktop.kind, ExportKind::kDesktop);
  EXPECT_EQ(desktop.posts, 7);
  EXPECT_EQ(desktop.photos, 2);
  ASSERT_TRUE(desktop.viewer.has_value());
  // The viewer is preferred where there is one; the run further down has none and falls back to
  // index.html.
  EXPECT_EQ(page_to_open(desktop.folder), *desktop.viewer);
  const ExportFolder& run = listed[1];
  // Planted with counts(5, 4, 1): of four photos one is missing, so 4 - 1 = 3 are reported as
  // present.
  EXPECT_EQ(run.photos, 3);
  EXPECT_EQ(run.missing_photos, 1);
  EXPECT_FALSE(run.viewer.has_value());
  EXPECT_EQ(page_to_open(run.folder), run.folder / "index.html");
  EXPECT_GE(run.bytes, 5000u);  // the photo's blocks at least
  const core::Json json = run.to_json();
  EXPECT_EQ(json["kind"], "run");
  EXPECT_EQ(json["viewer"], nullptr);
  EXPECT_EQ(json["index"], (run.folder / "index.html").string());

  // The same tree seen from the other account. The folder named for 10001 but marked 10002 appears
  // in neither list.
  EXPECT_THAT(names(list_exports(root.path(), "10002")),
              ElementsAre("desktop-20260402-080000-0002", "10002-20260201-080000-bbbbbb"));
  // A root that does not exist yields an empty list, not an exception.
  EXPECT_TRUE(list_exports(root / "nowhere", kUin).empty());
}

TEST(ExportFolders, RemovalRefusesWhatIsNotAnExportOfThatAccount) {
  testing::TempDir root;
  const fs::path own = plant_export(root.path(), "10001-20260101-080000-aaaaaa");
  plant_export(root.path(), "10002-20260201-080000-bbbbbb");
  plant_export(root.path(), "desktop-20260401-080000-0001");
  plant_export(root.path(), "10001-20260403-080000-cccccc", PlantedExport().marked("10002"));
  plant_export(root.path(), "10001-20260404-080000-dddddd", PlantedExport().without_manifest());
  plant_export(root.path(), ".qzone-export-Ab12Cd", PlantedExport().marked(kUin));
  // Points at a real export of this account, so following the link would find a folder that passes
  // the ownership checks.
  fs::create_directory_symlink(own, root / "exports" / "10001-20260405-080000-eeeeee");
  std::ofstream(root / "exports" / "10001-20260406-080000-ffffff") << "a file";
  // Makes "../10001" lead to a folder that exists, so its refusal rests on the name and not on a
  // missing target.
  fs::create_directories(root / "10001");

  struct Case {
    std::string name;
    std::string_view refusal;
  };
  // Each name should fail for its own reason. The absolute path and the "/media" entry point at
  // real folders inside an export that may be removed, so they show that a name is never treated
  // as a path.
  const Case cases[] = {
      {"10002-20260201-080000-bbbbbb", kOtherAccount},
      {"desktop-20260401-080000-0001", kOtherAccount},
      {"10001-20260403-080000-cccccc", kOtherAccount},
      {"10001-20260404-080000-dddddd", kNoManifest},
      {"10001-20260405-080000-eeeeee", kNotAFolder},
      {"10001-20260406-080000-ffffff", kNotAFolder},
      {"10001-20260407-080000-000000", kNoSuchExport},
      {".qzone-export-Ab12Cd", kNotAnExportName},
      {"../10001", kNotAnExportName},
      {"..", kNotAnExportName},
      {(root / "exports" / "10001-20260101-080000-aaaaaa").string(), kNotAnExportName},
      {"10001-20260101-080000-aaaaaa/media", kNotAnExportName},
  };
  // Lists the paths below the whole root, not just "exports". Directory order is unspecified,
  // hence the sort. The iterator does not follow directory links by default, so the link counts as
  // one entry.
  const auto entries = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
      out.push_back(entry.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = entries();
  for (const Case& c : cases) {
    try {
      remove_export(root.path(), kUin, c.name);
      ADD_FAILURE() << c.name << " was removed";
    } catch (const core::ValueError& error) {
      // Having a std::string on one side compares the characters; two C strings would be compared
      // by address.
      EXPECT_EQ(error.what(), std::string(c.refusal)) << c.name;
    }
  }
  EXPECT_EQ(entries(), before);  // nothing touched, the link's target included
  // An empty account owns nothing, even when the named export is complete.
  EXPECT_THROW(remove_export(root.path(), "", "10001-20260101-080000-aaaaaa"), core::ValueError);
}

TEST(ExportFolders, RemovalTakesTheWholeTreeWithoutFollowingLinks) {
  testing::TempDir root;
  const fs::path keep =
      plant_export(root.path(), "desktop-20260301-080000-00ff", PlantedExport().marked(kUin));
  const fs::path gone = plant_export(root.path(), "10001-20260101-080000-aaaaaa");
  // Links inside the export to what lies outside it stay links: the targets survive.
  fs::create_directories(root / "outside" / "folder");
  std::ofstream(root / "outside" / "folder" / "precious.txt") << "keep me";
  std::ofstream(root / "outside" / "file.txt") << "keep me too";
  fs::create_directory_symlink(root / "outside" / "folder", gone / "media" / "linked-folder");
  fs::create_symlink(root / "outside" / "file.txt", gone / "linked-file");
  // A link without a target looks absent to checks that follow links, yet it must be deleted
  // before its folder can be.
  fs::create_symlink(root / "nowhere", gone / "dangling");
  // A deep tree costs no recursion.
  fs::path deep = gone / "assets";
  for (int level = 0; level < 300; ++level) deep /= "d";
  fs::create_directories(deep);
  std::ofstream(deep / "bottom.txt") << "x";

  remove_export(root.path(), kUin, "10001-20260101-080000-aaaaaa");
  // symlink_status looks at the path itself, so even a dangling link left in its place would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));
  EXPECT_TRUE(fs::is_regular_file(root / "outside" / "folder" / "precious.txt"));
  EXPECT_TRUE(fs::is_regular_file(root / "outside" / "file.txt"));
  EXPECT_TRUE(fs::is_regular_file(keep / "index.html"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root / "exports")) {
    left.push_back(entry.path().filename().string());
  }
  // The iterator also returns names starting with a dot, so a tree renamed aside but not deleted
  // would show up.
  EXPECT_THAT(left, ElementsAre("desktop-20260301-080000-00ff"));  // no hidden leftover either

  remove_export(root.path(), kUin, "desktop-20260301-080000-00ff");  // proven by its marker
  EXPECT_TRUE(list_exports(root.path(), kUin).empty());
}

// The leftover's name is not an export name, so it cannot be removed by asking for it. Removing an
// unrelated export has to sweep it up.
TEST(ExportFolders, RemovalClearsWhatAnInterruptedRemovalLeft) {
  testing::TempDir root;
  plant_export(root.path(), "10001-20260101-080000-aaaaaa");
  const fs::path half = root / "exports" / ".velmora-removing-0011aabb";
  fs::create_directories(half / "media");
  std::ofstream(half / "media" / "left.jpg") << "x";
  remove_export(root.path(), kUin, "10001-20260101-080000-aaaaaa");
  // Holds only if the requested export and the leftover are both gone.
  EXPECT_TRUE(fs::is_empty(root / "exports"));
}

}  // namespace
}  // namespace velmora::exporting
