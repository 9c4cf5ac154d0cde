// The fast reader of the JSON texts the archive stores (evidence records, candidate lists) and of
// the service's pages, on simdjson: the same values parse_json gives, without building what a
// reader does not look at. The read side and the page decoder read through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velmora::core {

// `text` decoded exactly as parse_json decodes it: the same values and member order (a repeated
// member keeps its first place and its last value), the same failures (ValueError). The rare
// forms the fast path does not take (fractions, NaN, integers beyond 64 bits, very deep nesting)
// go to parse_json, which decides. Uses a parser of the calling thread.
Json read_stored(std::string_view text);

// One stored JSON object at a time, read once and its wanted members found by name without
// decoding the rest. Reuses its buffers from one record to the next; one per thread.
class StoredRecord {
 public:
  // `names`: the members wanted, by index; the views must outlive the reader.
  explicit StoredRecord(std::span<const std::string_view> names);
  ~StoredRecord();
  StoredRecord(const StoredRecord&) = delete;
  StoredRecord& operator=(const StoredRecord&) = delete;

  // Reads `text`, which must be one JSON object; ValueError for anything else or malformed text
  // (as parse_json decides). The values below stay valid until the next read.
  void read(std::string_view text);

  // Whether the record has member `index` (the last one of repeated members counts).
  bool has(std::size_t index) const;
  // Member `index` decoded as read_stored() decodes it; null when absent.
  Json value(std::size_t index) const;
  // Member `index` when it is a text, in place; nullopt when absent or not a text.
  std::optional<std::string_view> text(std::size_t index) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::core
