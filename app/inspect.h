// `velmora inspect <what>`: plumbing that runs one piece of the system on standard input and
// writes one JSON document, for diagnosing service replies and for black-box tests.
#pragma once

#include <functional>
#include <iosfwd>

namespace CLI {
class App;
}

namespace velmora::app {

// Adds every inspect command to `inspect`. A command's handler runs after parsing and returns
// the exit status; failures are reported as {"error": kind, "message": text} with status 1.
void add_inspect_commands(CLI::App& inspect, std::function<void(std::function<int()>)> set_action);

}  // namespace velmora::app
