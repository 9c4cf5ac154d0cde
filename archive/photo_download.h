// One photo slot's download step: tries every attempt of the slot's candidate list, keeps the
// largest valid picture under its content-derived name and records the outcome in the slot's row
// (saved, kept, or failed with the reason of each attempt).
#pragma once

#include <optional>
#include <string>

#include "archive/storage.h"
#include "media/image_check.h"
#include "media/photo_fetch.h"

namespace velmora::archive {

// Downloads slot `media_id` with `transport` (media::fetch when empty) on the calling thread,
// using `archive`'s connection; `checkpoint` is consulted while pictures are checked, and what it
// throws ends the download like a transport's stop. Gives the slot's local_path when it ends with
// a valid file, nullopt when it ends "failed"; a failed slot's `failure_reasons` then holds the
// failure_reason of each attempt joined by "," ("no_candidates" without any), and a saved one's is
// null. LookupError for an identifier without a row; a failure to
// write the file or the row propagates with the row unchanged and no part file left.
std::optional<std::string> download(Archive& archive, const std::string& media_id,
                                    const media::Transport& transport = {},
                                    const media::Checkpoint& checkpoint = {});

}  // namespace velmora::archive
