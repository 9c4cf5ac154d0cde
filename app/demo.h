// `velmora demo`: the whole application without an account and without the internet. The
// stand-in service runs in this process on a built-in scenario (years of posts with photos of
// every format, likes, comments, history cards and a few photos that fail), the archive lives in
// a fresh temporary data root, and both are gone when the demo ends.
#pragma once

#include <iosfwd>

#include "core/json.h"

namespace velmora::app {

// The demo's scenario (tools/fake_qzone/demo_scenario.json, compiled in).
core::Json demo_scenario();

// Runs the application against the stand-in service until its window closes (without a display:
// serves as `velmora serve` does, the address on `out`, until SIGINT or SIGTERM); gives the exit
// status. The temporary data root is removed afterwards, whatever happened.
int run_demo(std::ostream& out, std::ostream& err);
// The same on standard output and standard error.
int run_demo();

}  // namespace velmora::app
