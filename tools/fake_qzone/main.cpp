// fake-qzone --scenario FILE: serves the fake service until killed, after printing
// {"port": N, "ca_file": "..."} as one JSON line on standard output.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "tools/fake_qzone/fake_qzone.h"

namespace {

int usage() {
  std::cerr << "usage: fake-qzone [--scenario FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using velmora::core::Json;
  std::string scenario_path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scenario") == 0 && i + 1 < argc) {
      scenario_path = argv[++i];
    } else {
      return usage();
    }
  }
  // Blocked before any thread starts, so that every thread inherits the mask and sigwait below
  // receives the signal.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    Json scenario = Json::object();
    if (!scenario_path.empty()) {
      // One that cannot be read ends the run below: "fake-qzone: cannot read <path>", status 1.
      scenario = velmora::core::parse_json(velmora::core::read_file(scenario_path));
    }
    velmora::fake_qzone::FakeQzone service(std::move(scenario));
    std::cout << velmora::core::dump_line(
                     Json{{"port", service.port()}, {"ca_file", service.ca_file().string()}})
              << std::endl;
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::cerr << "fake-qzone: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
