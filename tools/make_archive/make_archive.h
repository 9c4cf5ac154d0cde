// Synthetic account archives for tests, benchmarks and demos: service-shaped items made from a
// seed, turned into records by the real parsers and stored by ingest, with photo slots saved (tiny
// real images on disk), failed or pending, and an optional emoji cache in the data root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json.h"

namespace velmora::make_archive {

// Whether saved photo slots get their image files.
enum class Images {
  kWrite,  // every saved slot's file is on disk and matches its row
  kSkip,   // rows are recorded as saved, but no file is written (readers see the files missing)
};

struct ArchiveSpec {
  int posts = 100;           // exact number of posts in the archive
  std::uint64_t seed = 1;    // equal seeds give equal archives (identifiers and times included)
  double photo_ratio = 0.5;  // share of the account's own moods that carry 1 to 9 photos
  Images images = Images::kWrite;
  bool emoji_cache = true;  // cache about two thirds of the emoji codes the texts use
  std::string uin = "10001";
  std::string nickname = "我自己";
};

struct Summary {
  std::int64_t posts = 0;
  std::int64_t evidence = 0;
  std::int64_t cards = 0;  // evidence rows read from history card markup
  std::int64_t media = 0;
  std::int64_t saved = 0;
  std::int64_t failed = 0;
  std::int64_t pending = 0;
  std::int64_t emojis = 0;  // emoji images written to the cache
};

// Builds a new archive in `account_dir` (created when missing; its name should be the QQ number
// spec.uin) and, with spec.emoji_cache, emoji images in `account_dir`/../emojis. The folder must
// hold no archive yet: std::invalid_argument otherwise. Evidence comes from mood items, mobile feed
// items and history cards (own moods, other people's posts that mention the account, gifts,
// blogs) run through the record parsers and stored with ingest in batches of 30 under one job.
// Moods span the years 2012 to 2024; some are known only by interaction times, a few by no time.
Summary make_archive(const std::filesystem::path& account_dir, const ArchiveSpec& spec);

// The summary as a JSON object with the member names above.
core::Json to_json(const Summary& summary);

}  // namespace velmora::make_archive
