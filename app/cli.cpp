#include "app/cli.h"

#include <functional>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "app/inspect.h"
#include "app/startup.h"
#include "archive/accounts.h"
#include "core/errors.h"
#include "core/json.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0.0.0"
#endif

namespace velmora::app {
namespace {

// The error object of every subcommand: kind and message, plus the refusal's details.
int report(const core::Error& error) {
  core::Json out = {{"error", std::string(error.kind())}, {"message", error.what()}};
  if (const auto* protocol = dynamic_cast<const core::ProtocolError*>(&error);
      protocol && protocol->is_refusal()) {
    out["code"] = protocol->code();
    out["remote_message"] = protocol->remote_message();
  }
  std::cout << core::dump_line(out) << '\n';
  return 1;
}

}  // namespace

int run_cli(int argc, char** argv) {
  CLI::App app{"Velmora: a private, local archive of one person's QZone moods.", "velmora"};
  app.set_version_flag("--version", std::string("velmora ") + VELMORA_VERSION);

  std::function<int()> action;
  auto set_action = [&action](std::function<int()> f) { action = std::move(f); };

  CLI::App* inspect =
      app.add_subcommand("inspect", "Run one piece of the system on standard input and print JSON");
  inspect->require_subcommand(1);
  add_inspect_commands(*inspect, set_action);

  std::string data_dir;
  CLI::App* accounts = app.add_subcommand("accounts", "List the accounts archived on this machine");
  accounts->add_option("--data-dir", data_dir, "the data root (default: the configured one)");
  accounts->callback([&] {
    set_action([&] {
      const std::filesystem::path root =
          data_dir.empty() ? data_root() : std::filesystem::path(data_dir);
      std::cout << core::dump_line(archive::profiles(root)) << '\n';
      return 0;
    });
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  if (!action) {
    // The application itself arrives with the window; until then, say what there is.
    std::cout << "velmora " << VELMORA_VERSION << "\n\n" << app.help();
    return 0;
  }
  try {
    return action();
  } catch (const core::Error& e) {
    return report(e);
  } catch (const std::filesystem::filesystem_error& e) {
    std::cout << core::dump_line(core::Json{{"error", "OSError"}, {"message", e.what()}}) << '\n';
    return 1;
  }
}

}  // namespace velmora::app
