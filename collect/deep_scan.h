// The seam between the collection run and the deep history scan: the two steps a run asks of the
// scan, so that the run reaches collect/deep_history (or a test's stand-in) without either
// module's header including the other's.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "archive/storage.h"
#include "collect/phases.h"
#include "core/json.h"
#include "protocol/online.h"

namespace velmora::collect {

// The deep history scan plugs in here; run_trial uses collect/deep_history's when it is absent.
struct DeepScan {
  // The stored deep scan state, or absent.
  std::function<std::optional<core::Json>(archive::Archive&)> load_state;
  // Runs the scan with the run's steps and gives the state it reached. Stopped passes through;
  // every other error ends the run "failed".
  std::function<core::Json(archive::Archive&, protocol::QQSession&, const Request&, const Save&,
                           const Notify&, const std::string& job)>
      scan;
};

}  // namespace velmora::collect
