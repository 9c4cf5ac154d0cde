/*
 * Tests download, which tries the URLs of a photo slot, keeps the largest picture under media/ and
 * records the outcome in the slot's row. Most tests use the Download fixture: slot inserts a row,
 * run answers requests from a table and logs them in asked_, and row reads the result back. Two
 * fixture tests and the pipeline test fetch from a FakeQzone server instead. The pipeline test
 * runs download on six worker threads, each with its own Archive on the same folder, and reopens
 * the archive afterwards to compare rows, files and requests.
 */
#include "archive/photo_download.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/sqlite.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/net.h"
#include "media/parallel.h"
#include "media/quality.h"
#include "support/media_progress.h"
#include "support/pictures.h"
#include "support/temp_dir.h"
#include "tools/fake_qzone/fake_qzone.h"

namespace velmora::archive {
namespace {

namespace fs = std::filesystem;
using media::fetch;
using media::fingerprint;
using media::image_size;
using media::kMaxMediaBytes;
using media::MediaCounts;
using media::MediaHttpError;
using media::MediaPipeline;
using media::Transport;
using media::validate_image;
using testing::Call;
using testing::Calls;
using ::testing::ElementsAre;
using testing::failure;
using ::testing::IsEmpty;
using testing::picture;
using testing::read_bytes;
using testing::write_bytes;
namespace test_hooks = media::test_hooks;

using Ids = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// download, with a transport that answers from a table

// What a URL gives: bytes, or a failure.
using Answer = std::variant<std::string, std::function<void()>>;

// A ValueError or an IOError from the transport counts as one failed attempt, and download goes on
// to the next URL. The row's error column names them ValueError and OSError, and the message given
// here can end up in failure_reasons.
std::function<void()> raises_value_error() {
  return [] { throw core::ValueError("media_http_error"); };
}
std::function<void()> raises_io_error() {
  return [] { throw core::IOError("media_network_error"); };
}

// Each test starts with a new account folder and database. The cases looped over inside one test
// share them, so each case makes its own slot.
class Download : public ::testing::Test {
 protected:
  // The account folder lies one level below dir_, which leaves room for files that are outside the
  // account but still inside the test's folder. The post 'p' is the one that slot() names in its
  // rows.
  Download() : archive_(dir_ / "account") {
    archive_.db.run("INSERT INTO posts (id, content, created_at) VALUES ('p', '', 'now')");
  }

  // A new slot with candidate list `urls`; gives its identifier.
  std::string slot(const std::vector<std::string>& urls) {
    const std::string id = core::uuid4_hex();
    // The position is the number of rows so far, so the first slot gets 0 and the second 1. This
    // stays unique as long as no test deletes rows from media.
    archive_.db.run(
        "INSERT INTO media (id, post_id, position, candidates) VALUES (?, 'p', "
        "(SELECT COUNT(*) FROM media), ?)",
        id, core::dump_ascii(core::Json(urls)));
    return id;
  }
  void set_candidates(const std::string& id, const std::vector<std::string>& urls) {
    archive_.db.run("UPDATE media SET candidates = ? WHERE id = ?",
                    core::dump_ascii(core::Json(urls)), id);
  }
  // The result is dereferenced without a check, so id must name an existing slot.
  core::Json row(const std::string& id) {
    return *archive_.db.row("SELECT * FROM media WHERE id = ?", id);
  }

  // A transport answering from `answers`, logging each URL asked for; unknown URLs fail the test.
  Transport transport(std::map<std::string, Answer> answers) {
    return [this, answers = std::move(answers)](const std::string& url) -> std::string {
      // Logged before the lookup, so asked_ also holds the URLs whose answer is a failure, in the
      // order they were tried.
      asked_.push_back(url);
      const auto it = answers.find(url);
      if (it == answers.end()) {
        ADD_FAILURE() << "unexpected request " << url;
        // ADD_FAILURE does not leave the function, so a throw is needed to end the request.
        throw core::IOError("unexpected");
      }
      if (const auto* bytes = std::get_if<std::string>(&it->second)) return *bytes;
      // The stored function is expected to throw. The return after it is there for the signature
      // and would hand download an empty body.
      std::get<std::function<void()>>(it->second)();
      return "";
    };
  }
  std::optional<std::string> run(const std::string& id, std::map<std::string, Answer> answers) {
    // Keeps the log to this one call, so a test that runs a slot twice sees only the requests of
    // the second run. Tests that call download directly do not get this reset.
    asked_.clear();
    return download(archive_, id, transport(std::move(answers)));
  }

  // Every file under media/: no part file, and each name's digest prefix matches its bytes.
  void expect_clean_media_folder() {
    // A missing folder counts as clean, since a download that saves nothing does not create it.
    if (!fs::exists(archive_.root / "media")) return;
    for (const auto& entry : fs::directory_iterator(archive_.root / "media")) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".part")) << name;
      const std::string stem = entry.path().stem().string();
      // A stem is the slot's identifier, a dash and 12 hex digits. With a 32-digit identifier it
      // has 45 characters, and the digest prefix starts at 33. A stem shorter than 12 would make
      // substr throw.
      EXPECT_EQ(stem.substr(stem.size() - 12),
                core::sha256_hex(read_bytes(entry.path())).substr(0, 12))
          << name;
    }
  }

  // Must stay declared before archive_, whose initialiser uses it. Members are destroyed in
  // reverse order, so the archive goes while its folder's owner is still alive.
  testing::TempDir dir_;
  archive::Archive archive_;
  std::vector<std::string> asked_;
};

// These addresses are on a host that download accepts and are requested just as written, so asked_
// can be compared with them directly. An address on another host gives no candidate at all.
const std::string kU1 = "https://a1.qpic.cn/one.jpg";
const std::string kU2 = "https://a1.qpic.cn/two.jpg";
const std::string kU3 = "https://a1.qpic.cn/three.jpg";
const std::string kU4 = "https://a1.qpic.cn/four.jpg";

// The areas are 1200, 4800 and, for the last, 60 * 80 = 4800 again. An equal area does not
// displace the earlier picture, so the PNG from kU2 wins. The failure at kU3 neither stops the
// attempts nor shows in the row, whose error stays null.
TEST_F(Download, SavesTheStrictlyLargestPictureAfterTryingEveryAttempt) {
  const std::string small = picture("jpg", 40, 30);
  const std::string large = picture("png", 80, 60);
  const std::string same_area = picture("webp", 60, 80);
  const std::string id = slot({kU1, kU2, kU3, kU4});
  const auto path =
      run(id, {{kU1, small}, {kU2, large}, {kU3, raises_io_error()}, {kU4, same_area}});

  const std::string sha = core::sha256_hex(large);
  // The extension follows the format of the bytes, not the URL: kU2 ends in .jpg, but the picture
  // is a PNG.
  const std::string want = "media/" + id + "-" + sha.substr(0, 12) + ".png";
  EXPECT_EQ(path, want);
  EXPECT_THAT(asked_, ElementsAre(kU1, kU2, kU3, kU4));
  EXPECT_EQ(read_bytes(archive_.root / want), large);
  const core::Json r = row(id);
  EXPECT_EQ(r["state"], "saved");
  EXPECT_EQ(r["local_path"], want);
  EXPECT_EQ(r["sha256"], sha);
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["width"], 80);
  EXPECT_EQ(r["height"], 60);
  EXPECT_EQ(r["byte_size"], large.size());
  // The fingerprint covers the whole candidate list, and a later run compares it to see whether
  // the list has changed.
  EXPECT_EQ(r["quality_checked"], fingerprint(core::Json({kU1, kU2, kU3, kU4})));
  expect_clean_media_folder();
}

// The error column takes the kind of each exception, while failure_reasons prefers its message
// when that is a code. "Port out of range, 0-65535: x" is no code, so the kind ValueError stands
// in for it; a MediaHttpError of 404 gives ValueError in one column and media_http_error:404 in
// the other. A list without a usable photo address fails as no_candidates without a request.
TEST_F(Download, FailedSlotRecordsTheKindOfEachAttemptInOrder) {
  const std::string jpeg = picture("jpg", 40, 30);
  const struct {
    std::string name;
    std::vector<std::string> candidates;
    std::map<std::string, Answer> answers;
    std::string error;
    std::string reasons;
  } cases[] = {
      {"refusal then network",
       {kU1, kU2},
       {{kU1, raises_value_error()}, {kU2, raises_io_error()}},
       "ValueError,OSError",
       "media_http_error,media_network_error"},
      {"image checks",
       {kU1, kU2, kU3},
       {{kU1, jpeg.substr(0, jpeg.size() / 2)}, {kU2, picture("tif", 4, 4)}, {kU3, "<html>"}},
       "ImageDecodeError,ValueError,ImageDecodeError",
       "ImageDecodeError,unsupported_image,ImageDecodeError"},
      {"refusals without a code",
       {kU1, kU2},
       {{kU1, [] { throw core::ValueError("Port out of range, 0-65535: x"); }},
        {kU2, [] { throw MediaHttpError(404); }}},
       "ValueError,ValueError",
       "ValueError,media_http_error:404"},
      {"no photo url",
       {"https://example.com/a.jpg", "not a url"},
       {},
       "no_candidates",
       "no_candidates"},
      {"empty list", {}, {}, "no_candidates", "no_candidates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = slot(c.candidates);
    // Marker values: a failure must clear the path and the digest but leave these three columns
    // alone.
    archive_.db.run("UPDATE media SET width = 7, height = 8, byte_size = 9 WHERE id = ?", id);
    EXPECT_EQ(run(id, c.answers), std::nullopt);
    const core::Json r = row(id);
    EXPECT_EQ(r["state"], "failed");
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["failure_reasons"], c.reasons);
    EXPECT_EQ(r["local_path"], nullptr);
    EXPECT_EQ(r["sha256"], nullptr);
    // Recorded on failure too, and over the list as stored, including addresses that were not
    // usable.
    EXPECT_EQ(r["quality_checked"], fingerprint(core::Json(c.candidates)));
    EXPECT_EQ(r["width"], 7);
    EXPECT_EQ(r["height"], 8);
    EXPECT_EQ(r["byte_size"], 9);
  }
  EXPECT_FALSE(fs::exists(archive_.root / "media"));
}

// The second run gets an empty answer table, so a request would fail the test. Comparing the whole
// row also shows that no column was changed.
TEST_F(Download, IntactFileWithCurrentFingerprintIsKeptWithoutARequest) {
  const std::string id = slot({kU1});
  const auto path = run(id, {{kU1, picture("jpg", 40, 30)}});
  ASSERT_TRUE(path);
  const core::Json before = row(id);
  EXPECT_EQ(run(id, {}), path);
  EXPECT_THAT(asked_, IsEmpty());
  EXPECT_EQ(row(id), before);
}

// The stored picture has 60 * 40 = 2400 pixels. 61 * 40 = 2440 replaces it, while 40 * 60 = 2400
// and 10 * 10 = 100 do not. In each case the new list has a different fingerprint, so both URLs
// are asked even though the file is intact.
TEST_F(Download, ChangedListRetriesAndKeepsTheFileUnlessALargerPictureComes) {
  const std::string stored = picture("jpg", 60, 40);
  const struct {
    std::string name;
    Answer answer;
    bool replaced;
  } cases[] = {
      {"larger", picture("png", 61, 40), true},
      {"equal area", picture("png", 40, 60), false},
      {"smaller", picture("png", 10, 10), false},
      {"failure", raises_io_error(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = slot({kU1});
    const auto first = run(id, {{kU1, stored}});
    ASSERT_TRUE(first);
    // Numbers that only a fresh look at the file puts right.
    archive_.db.run("UPDATE media SET width = 1, height = 1, byte_size = 1 WHERE id = ?", id);
    const core::Json before = row(id);
    set_candidates(id, {kU1, kU2});

    const auto path = run(id, {{kU1, stored}, {kU2, c.answer}});
    EXPECT_THAT(asked_, ElementsAre(kU1, kU2));
    const core::Json r = row(id);
    EXPECT_EQ(r["quality_checked"], fingerprint(core::Json({kU1, kU2})));
    EXPECT_EQ(r["state"], "saved");
    EXPECT_TRUE(fs::exists(archive_.root / *first));  // never deleted
    if (c.replaced) {
      EXPECT_NE(path, first);
      EXPECT_EQ(r["local_path"], *path);
      EXPECT_EQ(r["width"], 61);
    } else {
      EXPECT_EQ(path, first);
      for (const char* column : {"local_path", "sha256", "error"}) {
        EXPECT_EQ(r[column], before[column]) << column;
      }
      EXPECT_EQ(r["width"], 60);
      EXPECT_EQ(r["height"], 40);
      EXPECT_EQ(r["byte_size"], stored.size());
    }
  }
  expect_clean_media_folder();
}

// A stored file is kept only if its path stays inside the account folder, it is a regular file,
// its digest matches the row and it decodes as a picture. Each case breaks one of these after a
// successful download.
TEST_F(Download, StoredFileThatDoesNotHoldUpIsIgnored) {
  const std::string stored = picture("jpg", 60, 40);
  const fs::path outside = dir_ / "outside.jpg";
  write_bytes(outside, stored);
  const struct {
    std::string name;
    std::function<void(const std::string& id, const fs::path& file)> spoil;
  } cases[] = {
      {"changed on disk",
       [](const std::string&, const fs::path& file) { write_bytes(file, picture("jpg", 60, 40)); }},
      {"missing", [](const std::string&, const fs::path& file) { fs::remove(file); }},
      {"a folder",
       [](const std::string&, const fs::path& file) {
         // The path still exists afterwards, so a plain existence check would not notice the
         // change.
         fs::remove(file);
         fs::create_directory(file);
       }},
      {"outside the account folder",
       [this](const std::string& id, const fs::path&) {
         // Seen from the account folder this leads to a real file with the very bytes the row's
         // digest describes. Only its location can rule it out.
         archive_.db.run("UPDATE media SET local_path = '../outside.jpg' WHERE id = ?", id);
       }},
      {"absolute path outside",
       [&](const std::string& id, const fs::path&) {
         archive_.db.run("UPDATE media SET local_path = ? WHERE id = ?", outside.string(), id);
       }},
      {"link leading outside",
       [&](const std::string&, const fs::path& file) {
         fs::remove(file);
         // The recorded path still looks as if it were inside the folder. The link has to be
         // resolved to see that its target is not.
         fs::create_symlink(outside, file);
       }},
      {"recorded digest of a broken picture",
       [this, &stored](const std::string& id, const fs::path& file) {
         const std::string cut = stored.substr(0, stored.size() / 2);
         write_bytes(file, cut);
         // The digest now agrees with the cut file, so only decoding it can show that the picture
         // is broken.
         archive_.db.run("UPDATE media SET sha256 = ? WHERE id = ?", core::sha256_hex(cut), id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = slot({kU1});
    const auto path = run(id, {{kU1, stored}});
    ASSERT_TRUE(path);
    c.spoil(id, archive_.root / *path);
    // Nothing to keep: every attempt is made, and failing them all fails the slot.
    EXPECT_EQ(run(id, {{kU1, raises_io_error()}}), std::nullopt);
    // The candidate list and its fingerprint are unchanged, so this request happens only because
    // the stored file was rejected.
    EXPECT_THAT(asked_, ElementsAre(kU1));
    const core::Json r = row(id);
    EXPECT_EQ(r["state"], "failed");
    EXPECT_EQ(r["error"], "OSError");
    EXPECT_EQ(r["local_path"], nullptr);
    EXPECT_EQ(r["sha256"], nullptr);
  }
  // The ignored file itself stays where it was.
  EXPECT_EQ(read_bytes(outside), stored);
}

// Stopped and NetworkError are not counted as failed attempts. They leave download at once: kU3 is
// not asked, and the good picture already received from kU1 is not saved.
TEST_F(Download, OtherTransportFailuresEndTheDownloadWithTheSlotUnchanged) {
  const std::string jpeg = picture("jpg", 40, 30);
  const struct {
    std::string name;
    std::function<void()> raise;
  } cases[] = {
      {"stopped", [] { throw core::Stopped("stop requested"); }},
      {"client error", [] { throw core::NetworkError("reset", "NetworkError"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = slot({kU1, kU2, kU3});
    const core::Json before = row(id);
    EXPECT_THROW(run(id, {{kU1, jpeg}, {kU2, c.raise}, {kU3, jpeg}}), core::Error);
    EXPECT_THAT(asked_, ElementsAre(kU1, kU2));
    EXPECT_EQ(row(id), before);
  }
  EXPECT_FALSE(fs::exists(archive_.root / "media"));
}

// The checkpoint is consulted while a picture is checked; what it throws ends the download like a
// stop of the transport.
TEST_F(Download, CheckpointDuringTheImageCheckCanEndTheDownload) {
  const std::string png = picture("png", 400, 300);
  int calls = 0;
  EXPECT_TRUE(download(archive_, slot({kU1}), transport({{kU1, png}}), [&] { ++calls; }));
  // How often the check calls back is left open; the test needs at least one call.
  EXPECT_GT(calls, 0);

  const std::string id = slot({kU1});
  const core::Json before = row(id);
  // The exception must come out as Stopped. Counted as a failed attempt of kU1, it would mark the
  // slot failed and change the row.
  EXPECT_THROW(download(archive_, id, transport({{kU1, png}}),
                        [] { throw core::Stopped("media time budget used up"); }),
               core::Stopped);
  EXPECT_EQ(row(id), before);
}

// The whole path over HTTPS: the high-resolution variant the expansion puts first is the larger
// picture and wins.
TEST_F(Download, FetchesFromThePhotoHostsAndKeepsTheHighResolutionVariant) {
  fake_qzone::FakeQzone fake(core::parse_json(R"({"images": {
      "/psc?/V1/q&ek=1": {"format": "jpeg", "width": 1600, "height": 1200},
      "/psc?/V1/b&ek=1": {"format": "jpeg", "width": 800, "height": 600}}})"));
  core::ClientOptions options;
  // These settings lead the client to the fake server, though the URLs keep their real host names.
  options.net = fake.net_settings();
  // Only the b address is listed; the q address asked first comes from the expansion. Its 1600 *
  // 1200 picture beats 800 * 600, yet the b address is still requested.
  const std::string id = slot({"https://a1.qpic.cn/psc?/V1/b&ek=1"});
  const auto path = download(
      archive_, id, [&](const std::string& url) { return fetch(url, kMaxMediaBytes, options); });
  ASSERT_TRUE(path);
  const std::string bytes = read_bytes(archive_.root / *path);
  EXPECT_EQ(image_size(bytes), std::make_pair(1600, 1200));
  std::vector<std::string> targets;
  for (const auto& request : fake.requests()) targets.push_back(request.target);
  EXPECT_THAT(targets, ElementsAre("/psc?/V1/q&ek=1", "/psc?/V1/b&ek=1"));
}

// What the user is shown for a missing photo: a refusal with its status, the service's placeholder
// and a body over the limit no longer look alike; a later success clears the reasons.
TEST_F(Download, FailedSlotTellsWhyEachAttemptFailed) {
  // The huge body is 25 * 1024 * 1024 + 1 = 26214401 bytes. The list under /later is served in
  // turn, 503 to the first request and a picture to the second.
  fake_qzone::FakeQzone fake(core::parse_json(R"({"images": {
      "/forbidden": {"status": 403},
      "/placeholder": {"placeholder": true},
      "/huge": {"body_bytes": 26214401},
      "/later": [{"status": 503}, {"format": "png", "width": 8, "height": 6}]}})"));
  core::ClientOptions options;
  options.net = fake.net_settings();
  const Transport get = [&](const std::string& url) { return fetch(url, kMaxMediaBytes, options); };
  const std::vector<std::string> urls = {"https://a1.qpic.cn/forbidden",
                                         "https://a1.qpic.cn/placeholder",
                                         "https://a1.qpic.cn/huge", "https://a1.qpic.cn/later"};
  const std::string id = slot(urls);
  EXPECT_EQ(download(archive_, id, get), std::nullopt);
  EXPECT_EQ(row(id)["error"], "ValueError,ValueError,ValueError,ValueError");
  EXPECT_EQ(row(id)["failure_reasons"],
            "media_http_error:403,known_placeholder,response_too_large,media_http_error:503");

  // The list has not changed since the failure, but a failed slot has no file to keep, so its URLs
  // are tried again.
  EXPECT_TRUE(download(archive_, id, get));
  EXPECT_EQ(row(id)["state"], "saved");
  EXPECT_EQ(row(id)["failure_reasons"], nullptr);
}

// The transport is empty and could not be called, so the slot has to be looked up before a URL is
// asked for.
TEST_F(Download, UnknownSlotIsALookupErrorNamingIt) {
  EXPECT_EQ(failure([&] { download(archive_, "0123456789abcdef0123456789abcdef", {}); }),
            "LookupError: 0123456789abcdef0123456789abcdef");
}

// Saving goes in steps: a part file is written, renamed to its final name, and then the row is
// updated. An error at each step must leave the row naming the old picture. In the other order, a
// failure could leave a row that names a file which is not there.
TEST_F(Download, FailureWhileWritingLeavesNoPartFileAndTheRowAsItWas) {
  using test_hooks::WriteFault;
  const std::string stored = picture("jpg", 20, 20);
  const std::string larger = picture("jpg", 90, 90);
  const struct {
    std::string name;
    WriteFault fault;
    bool database;
  } cases[] = {
      {"before the write", WriteFault::BeforeWrite, false},
      {"after a partial write", WriteFault::PartialWrite, false},
      {"before the rename", WriteFault::BeforeRename, false},
      {"in the database update", WriteFault::None, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = slot({kU1});
    ASSERT_TRUE(run(id, {{kU1, stored}}));
    set_candidates(id, {kU1, kU2});
    const core::Json before = row(id);
    const std::string new_name =
        "media/" + id + "-" + core::sha256_hex(larger).substr(0, 12) + ".jpg";

    // Set only after the first save, which must succeed, and reset below before the next case
    // saves its own picture.
    test_hooks::set_write_fault(c.fault);
    if (c.database) {
      // The trigger refuses each update of media, so set_candidates has to run before it is
      // created. Reading the row still works.
      archive_.db.exec(
          "CREATE TRIGGER refuse BEFORE UPDATE ON media BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    EXPECT_THROW(run(id, {{kU1, stored}, {kU2, larger}}), core::Error);
    test_hooks::set_write_fault(WriteFault::None);
    if (c.database) archive_.db.exec("DROP TRIGGER refuse");

    EXPECT_EQ(row(id), before);
    expect_clean_media_folder();
    // Only a failure after the rename leaves the new file, and then whole.
    EXPECT_EQ(fs::exists(archive_.root / new_name), c.database);
    if (c.database) fs::remove(archive_.root / new_name);
  }
}

// ---------------------------------------------------------------------------------------------
// download on the pipeline

// The whole path against the fake photo hosts: 200 slots on 6 threads, each thread with its own
// connection, every slot ending saved with a verified file or failed with the kinds of its
// attempts.
TEST(MediaPipeline, DownloadsFromThePhotoHostsOnSixThreads) {
  // What each path serves, by slot number modulo 10, and what the slot must end with.
  const struct {
    // Slot i uses entry i % 10. Five of the ten entries end saved and five failed, so 200 slots
    // give 100 of each.
    const char* spec;
    const char* error;  // null: saved
  } kinds[] = {
      {R"({"format": "jpeg", "width": 48, "height": 36})", nullptr},
      {R"({"format": "png", "width": 40, "height": 30})", nullptr},
      {R"({"format": "gif", "width": 24, "height": 20})", nullptr},
      {R"({"format": "webp", "width": 30, "height": 30})", nullptr},
      {R"({"format": "jpeg", "width": 64, "height": 48, "orientation": 6})", nullptr},
      {R"({"format": "png", "width": 20, "height": 20, "require_cookies": true})", "ValueError"},
      {R"({"status": 404})", "ValueError"},
      {R"({"format": "jpeg", "width": 64, "height": 48, "truncate": 300})", "ImageDecodeError"},
      {R"({"placeholder": true})", "ValueError"},
      {R"({"body": "<html>登录</html>", "content_type": "text/html"})", "ImageDecodeError"},
  };
  constexpr int kSlots = 200;
  core::Json images = core::Json::object();
  for (int i = 0; i < kSlots; ++i) {
    images["/psc/p" + std::to_string(i) + ".img"] = core::parse_json(kinds[i % 10].spec);
  }
  fake_qzone::FakeQzone fake(core::Json{{"images", images}});
  core::ClientOptions client;
  client.net = fake.net_settings();

  testing::TempDir dir;
  const auto root = dir.path() / "account";
  std::vector<std::string> ids;
  {
    // The scope ends this connection before the workers open theirs.
    archive::Archive archive(root);
    archive.db.run("INSERT INTO posts (id, content, created_at) VALUES ('p', '', 'now')");
    for (int i = 0; i < kSlots; ++i) {
      // Both photo domains, so both host families are exercised.
      const std::string host = i % 2 ? "https://a1.qpic.cn" : "https://b17.photo.store.qq.com";
      ids.push_back(core::uuid4_hex());
      archive.db.run(
          "INSERT INTO media (id, post_id, position, candidates) VALUES (?, 'p', ?, ?)", ids.back(),
          i, core::dump_ascii(core::Json::array({host + "/psc/p" + std::to_string(i) + ".img"})));
    }
  }

  std::mutex mutex;
  std::map<std::thread::id, std::unique_ptr<archive::Archive>> connections;
  auto worker = [&](const std::string& id) {
    archive::Archive* archive = nullptr;
    {
      // The mutex guards only the map, and the download itself runs outside it. The pointer stays
      // valid without the lock, because inserting into a std::map does not move its other entries
      // and each thread uses only its own.
      const std::lock_guard lock(mutex);
      auto& slot = connections[std::this_thread::get_id()];
      if (!slot) slot = std::make_unique<archive::Archive>(root);
      archive = slot.get();
    }
    // True counts the slot as saved and false as failed; an exception would be neither.
    return download(*archive, id,
                    [&](const std::string& url) { return fetch(url, kMaxMediaBytes, client); })
        .has_value();
  };
  Calls calls;
  MediaPipeline pipeline(worker, calls.progress(), 6, kSlots);
  // Fed in overlapping chunks, as a run finds its slots.
  for (int start = 0; start < kSlots; start += 40) {
    // The chunks are 0 to 39, 30 to 79 and so on up to 150 to 199. That hands in 40 + 4 * 50 = 240
    // identifiers, of which 200 are distinct.
    pipeline.enqueue(
        Ids(ids.begin() + std::max(0, start - 10), ids.begin() + std::min(kSlots, start + 40)));
  }
  const MediaCounts counts = pipeline.finish();
  EXPECT_EQ(counts, (MediaCounts{100, 100, 0}));
  EXPECT_EQ(calls.calls().back(), (Call{kSlots, kSlots, 100, 100}));
  EXPECT_EQ(calls.foreign(), 0);
  // Fewer than six is allowed, since a thread that gets no slot opens no connection. The map is
  // read without the mutex here, which relies on finish having waited for the workers.
  EXPECT_LE(connections.size(), 6u);
  // Closes the workers' connections before the archive is opened again for the checks.
  connections.clear();

  archive::Archive archive(root);
  for (int i = 0; i < kSlots; ++i) {
    SCOPED_TRACE(i);
    const core::Json row = *archive.db.row("SELECT * FROM media WHERE id = ?", ids[i]);
    if (const char* error = kinds[i % 10].error) {
      EXPECT_EQ(row["state"], "failed");
      EXPECT_EQ(row["error"], error);
      EXPECT_EQ(row["local_path"], nullptr);
    } else {
      ASSERT_EQ(row["state"], "saved");
      const std::string bytes = core::read_file(root / row["local_path"].get<std::string>());
      EXPECT_EQ(core::sha256_hex(bytes), row["sha256"]);
      EXPECT_NO_THROW(validate_image(bytes));
    }
  }
  // Each photo was asked for once: nothing ran twice despite the overlapping chunks.
  std::map<std::string, int> asked;
  // Each slot has its own path, so a count of 1 also shows that a failing address, such as one
  // answering 404, was not retried within the run.
  for (const auto& request : fake.requests()) ++asked[request.path];
  EXPECT_EQ(asked.size(), static_cast<std::size_t>(kSlots));
  for (const auto& [path, times] : asked) EXPECT_EQ(times, 1) << path;
}
}  // namespace
}  // namespace velmora::archive
