/*
 * Obtains the best available picture for one media row and records the outcome in the database.
 * The stored file is checked first and sets the pixel area to beat; then the row's candidate
 * addresses are tried in turn, with only the largest valid picture held in memory. The run ends in
 * one of three updates: a new file saved, the stored file confirmed, or the row marked failed. A
 * fingerprint of the candidate list, written in each case, lets a later call skip the network
 * while the stored file is still valid.
 */
#include "archive/photo_download.h"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/sqlite.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "media/quality.h"

namespace velmora::archive {

namespace fs = std::filesystem;

namespace {

// The whole file, or absent when it cannot be read.
// The file's bytes, or nullopt when it cannot be read for any reason: a stored picture that is
// gone or unreadable simply does not count.
std::optional<std::string> read_file(const fs::path& path) {
  try {
    return core::read_file(path);
  } catch (const core::IOError&) {
    return std::nullopt;
  }
}

// `local_path` resolved against the account folder, when it names a regular file inside it.
std::optional<fs::path> stored_file(const fs::path& root, const std::string& local_path) {
  std::error_code error;
  // Links and ".." are resolved before the containment test, so neither can lead out of the
  // account folder. With root /d/1, "../2/a.jpg" resolves to /d/2/a.jpg, whose relative form
  // starts with ".." and is refused. The test compares path text, so `root` must already be
  // canonical.
  const fs::path resolved = fs::weakly_canonical(root / local_path, error);
  if (error) return std::nullopt;
  const fs::path inside = resolved.lexically_relative(root);
  if (inside.empty() || *inside.begin() == ".." || inside == ".") return std::nullopt;
  if (!fs::is_regular_file(resolved, error)) return std::nullopt;
  return resolved;
}

std::optional<std::string> optional_text(const core::Json& row, const char* column) {
  const core::Json& value = row.at(column);
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// The texts joined by "," (no blank).
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += ',';
    out += text;
  }
  return out;
}

// The best picture of the attempts so far.
struct Candidate {
  std::string bytes;
  media::ImageInfo info;
};

}  // namespace

std::optional<std::string> download(Archive& archive, const std::string& media_id,
                                    const media::Transport& transport,
                                    const media::Checkpoint& checkpoint) {
  const std::optional<core::Json> row = archive.db.row(
      "SELECT candidates, local_path, sha256, quality_checked FROM media WHERE id = ?", media_id);
  if (!row) throw core::LookupError(media_id);
  const core::Json& candidates_text = row->at("candidates");
  if (!candidates_text.is_string()) throw core::TypeError("media.candidates is not text");
  const core::Json candidate_list = core::parse_json(candidates_text.get_ref<const std::string&>());
  const std::vector<std::string> urls = media::attempts(candidate_list);
  const std::string photo_fingerprint = media::fingerprint(candidate_list);
  const std::optional<std::string> local_path = optional_text(*row, "local_path");
  const std::optional<std::string> stored_sha = optional_text(*row, "sha256");
  const std::optional<std::string> quality_checked = optional_text(*row, "quality_checked");

  // The file already on disk counts only while it is the very file that was recorded and still a
  // valid picture; anything else is ignored (and never deleted).
  std::optional<fs::path> kept;
  std::int64_t best_area = 0;
  if (local_path) {
    if (const std::optional<fs::path> path = stored_file(archive.root, *local_path)) {
      const std::optional<std::string> bytes = read_file(*path);
      // Without a recorded hash the file cannot be matched to its row, so it does not count.
      if (bytes && stored_sha && core::sha256_hex(*bytes) == *stored_sha) {
        try {
          const media::ImageInfo info = media::check_image(*bytes, checkpoint);
          // Widened before multiplying, so that the product is computed in 64 bits. A throw from
          // check_image skips both assignments: `kept` stays empty and the area to beat stays 0.
          best_area = static_cast<std::int64_t>(info.width) * info.height;
          kept = *path;
        } catch (const core::ValueError&) {
        } catch (const media::ImageDecodeError&) {
        }
      }
    }
  }
  // An absent quality_checked never equals the fingerprint, so a row not yet checked goes on to
  // the downloads.
  if (kept && quality_checked == photo_fingerprint) return local_path;

  // Every attempt is made, even after a success: a later URL may give a larger picture.
  const media::Transport get =
      transport ? transport
                : media::Transport([](const std::string& url) { return media::fetch(url); });
  std::optional<Candidate> best;
  std::vector<std::string> errors;
  std::vector<std::string> reasons;
  for (const std::string& url : urls) {
    // Only these three error types count as a failed attempt; any other exception leaves the
    // function before the row is changed.
    try {
      std::string bytes = get(url);
      const media::ImageInfo info = media::check_image(bytes, checkpoint);
      const std::int64_t area = static_cast<std::int64_t>(info.width) * info.height;
      // Strictly larger: on a tie the stored file or the earlier address wins. Against a stored
      // 800x600 (480000), another 800x600 is dropped and 1024x768 (786432) is taken.
      if (area > best_area) {
        best_area = area;
        best = Candidate{std::move(bytes), info};
      }
    } catch (const core::ValueError& error) {
      errors.emplace_back(error.kind());
      reasons.push_back(media::failure_reason(error));
    } catch (const core::IOError& error) {
      errors.emplace_back(error.kind());
      reasons.push_back(media::failure_reason(error));
    } catch (const media::ImageDecodeError& error) {
      errors.emplace_back(error.kind());
      reasons.push_back(media::failure_reason(error));
    }
  }

  if (best) {
    // The file is written before the row is updated, so the row never names a picture that has yet
    // to be saved.
    const media::SavedPicture saved =
        media::save_picture(archive.root, media_id, best->bytes, best->info.ext);
    Transaction transaction(archive.db);
    archive.db.run(
        "UPDATE media SET state = 'saved', local_path = ?, sha256 = ?, error = NULL, width = ?, "
        "height = ?, byte_size = ?, quality_checked = ?, failure_reasons = NULL WHERE id = ?",
        saved.local_path, saved.sha256, best->info.width, best->info.height,
        static_cast<std::int64_t>(best->bytes.size()), photo_fingerprint, media_id);
    transaction.commit();
    return saved.local_path;
  }

  if (kept) {
    // Nothing beat the stored file. Its bytes were not retained, so they are read again; a file
    // lost in the meantime raises an error and leaves the row as it was.
    const std::optional<std::string> bytes = read_file(*kept);
    if (!bytes) throw core::IOError("cannot read " + kept->string());
    const auto [width, height] = media::image_size(*bytes);
    Transaction transaction(archive.db);
    archive.db.run(
        "UPDATE media SET width = ?, height = ?, byte_size = ?, quality_checked = ? WHERE id = ?",
        width, height, static_cast<std::int64_t>(bytes->size()), photo_fingerprint, media_id);
    transaction.commit();
    return local_path;
  }

  std::string error_text = joined(errors);
  std::string reason_text = joined(reasons);
  if (urls.empty()) error_text = reason_text = "no_candidates";
  Transaction transaction(archive.db);
  // Clearing local_path makes the next call try every address again, although the fingerprint
  // matches.
  archive.db.run(
      "UPDATE media SET state = 'failed', error = ?, local_path = NULL, sha256 = NULL, "
      "quality_checked = ?, failure_reasons = ? WHERE id = ?",
      error_text, photo_fingerprint, reason_text, media_id);
  transaction.commit();
  return std::nullopt;
}

}  // namespace velmora::archive
