// The offline viewer beside the export's page: "浏览.html" with its script and style, and the data
// it reads as script files (an index of counts, post chunks newest first, search texts, the
// reasons of missing photos), written post by post so that only counts and indexes stay in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "read/post_search.h"

namespace velmora::exporting {

// The viewer's page in the export folder, and the folder of its script, style and data.
inline constexpr std::string_view kViewerPage = "浏览.html";
inline constexpr std::string_view kViewerFolder = "viewer";

// One kept photo row of a post, as the export holds it.
struct ViewerPhoto {
  std::string id;
  core::Json local_path;  // the relative path as stored, or null
  std::string state;      // "saved", "failed" or "pending"
  core::Json error;       // the stored error text, or null
  core::Json width;       // pixels, or null
  core::Json height;
};

// Writes the viewer into an export's staging folder. Posts come in the export's order (newest
// first); the data is cut into chunks of kChunkPosts posts and search pieces of kSearchPosts,
// each written once full. Failures to write throw core::IOError (core::DiskFull for a full disk).
class Viewer {
 public:
  static constexpr std::size_t kChunkPosts = 500;
  static constexpr std::size_t kSearchPosts = 2000;

  // `account` is the account folder's name: a post without an author shows that number.
  Viewer(std::filesystem::path staging, std::string account);
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // One post: its data.json row (id, source_id, content, published_at, created_at, category,
  // author, comments, likes), the timeline post it was made from (its date, time_basis, title and
  // content_tokens: what the row does not hold; null shows the row's content without a date), and
  // its kept photo rows in position order.
  void add(const core::Json& row, const core::Json& shown, const std::vector<ViewerPhoto>& photos);

  // Writes what is left: the last pieces, the reasons of the photos that `report` (the rows of
  // report.json) lists, the index and the page with its script and style. Once, after every post.
  void finish(const core::Json& report);

 private:
  struct Day {  // a run of posts of one Asia/Shanghai day, in post order; 0/0/0 without a time
    int year = 0;
    int month = 0;
    int day = 0;
    std::size_t count = 0;
  };

  void flush_chunk();
  void flush_search();
  std::filesystem::path data_file(std::string_view kind, std::size_t number) const;

  std::filesystem::path staging_;
  std::string account_;
  std::size_t posts_ = 0;
  std::vector<std::int64_t> category_counts_;
  std::string categories_;  // one digit per post: its category's index
  std::vector<Day> days_;
  std::string chunk_;   // the posts of the chunk under way, JSON list elements
  std::string search_;  // the search texts of the piece under way
  std::unordered_map<std::string, std::uint32_t> photo_chunk_;  // media id → chunk
  std::unordered_set<std::string> emoji_;                       // codes the texts use
  bool finished_ = false;
};

// The search texts are folded as the app's own search folds them; the viewer's script folds what
// is typed the same way.
using read::fold_for_search;

}  // namespace velmora::exporting
