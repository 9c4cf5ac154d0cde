// The counters shown beside the timeline: posts, posts without a publication time, the range of
// publication dates, the earliest interaction date and photo slots by state, gathered row by row
// by whichever reader goes through the rows (archive_statistics in read/pages, the listings).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"

namespace velmora::read {

// Gathers the statistics object from rows as they are read, so that a reader that goes through
// every row anyway (the timeline behind the view cache) gets it from the same read.
class StatisticsBuilder {
 public:
  // One `posts` row by its `published_at`.
  void add_post(const std::optional<std::string>& published_at);
  // One `media` row whose candidates hold a photo URL, by its `state`.
  void add_photo(std::string_view state);
  // One `evidence` row: its source and its record's `interaction_time` (null when the record
  // has none).
  void add_interaction(std::string_view source, const core::Json& value);
  // Whether nothing added so far counts in the statistics.
  bool empty() const { return c_.posts == 0 && c_.found == 0 && !c_.first_interaction; }
  // Adds what `other` gathered, as if its rows had been added here.
  void merge(const StatisticsBuilder& other);
  // The statistics object.
  core::Json result() const;

  // Everything gathered, to keep a share outside the builder (the archive's stored listings).
  struct Counts {
    std::int64_t posts = 0;
    std::int64_t published = 0;
    std::optional<std::string> earliest;
    std::optional<std::string> latest;
    std::int64_t saved = 0;
    std::int64_t found = 0;
    std::int64_t failed = 0;
    std::int64_t pending = 0;
    std::optional<std::int64_t> first_interaction;
  };
  const Counts& counts() const { return c_; }
  // A builder that has gathered `counts`.
  static StatisticsBuilder from_counts(Counts counts) {
    StatisticsBuilder builder;
    builder.c_ = std::move(counts);
    return builder;
  }

 private:
  Counts c_;  // what has been gathered so far
};

}  // namespace velmora::read
