/*
 * Turns the arguments into one action and then runs it. Each subcommand's parse callback stores a
 * closure in `action`, which runs once parsing has succeeded, so a mistyped option starts no work
 * on an archive. The options are locals of `run_cli` that the closures capture by reference, which
 * holds because the action runs before that function returns. The handlers here print results as
 * JSON on standard output and status lines on standard error, so a script can read the one without
 * the other. Errors of the core and of the file system become a JSON object and exit status 1.
 */
#include "app/cli.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "app/browser.h"
#include "app/build_info.h"
#include "app/collect_command.h"
#include "app/desktop.h"
#include "app/inspect.h"
#include "app/serve_command.h"
#include "app/startup.h"
#include "app/verify_command.h"
#include "archive/accounts.h"
#include "archive/sqlite.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "export/export_folders.h"
#include "export/exporting.h"

namespace velmora::app {
namespace {

// The error object of every subcommand: kind and message, plus the refusal's details.
int report(const core::Error& error) {
  core::Json out = {{"error", std::string(error.kind())}, {"message", error.what()}};
  // The cast gives null for an error that is not a ProtocolError, and the two extra fields then
  // stay out, as they do for a protocol error that is no refusal; readers of this JSON must treat
  // `code` and `remote_message` as optional.
  if (const auto* protocol = dynamic_cast<const core::ProtocolError*>(&error);
      protocol && protocol->is_refusal()) {
    out["code"] = protocol->code();
    out["remote_message"] = protocol->remote_message();
  }
  // Errors go to standard output like results, so a script that reads JSON from there gets an
  // answer in both cases and tells them apart by the exit status or the `error` member.
  std::cout << core::dump_line(out) << '\n';
  return 1;
}

// Exports one account of `root` to `dest` (empty: a new "desktop-" folder under exports/, named as
// the window's export names it) with status lines on standard error; gives the index.html path.
std::filesystem::path export_account_folder(const std::filesystem::path& root, std::string uin,
                                            const std::string& dest) {
  const std::filesystem::path account = root / archived_account(root, std::move(uin));
  archive::Connection db(account / archive::kArchiveFile, archive::Access::ReadOnly,
                         std::chrono::milliseconds(2000));
  // The time is local and counts to the second, so two exports started together would share a name
  // without the random hex suffix. One started at 14:03:09 gets a name with "-140309-" before that
  // suffix. A given DEST is used as it stands.
  const std::filesystem::path destination =
      !dest.empty()
          ? std::filesystem::path(dest)
          : root / "exports" /
                ("desktop-" + core::format_local_now("%Y%m%d-%H%M%S") + "-" + core::random_hex(4));
  // `uin` was moved away above and may have been empty, so the number is taken from the folder
  // that was really chosen.
  const std::string number = account.filename().string();
  const std::filesystem::path folder = exporting::export_archive(
      account, db, destination,
      // One write a line: an export of 200 000 photos tells each of them.
      [](const std::string& message) { std::cerr << message + '\n'; },
      [&number](const std::filesystem::path& staging) {
        exporting::write_marker(staging, number);
      });
  return folder / "index.html";
}

// The export's pages as the terminal prints them: "index" always, "viewer" when the folder holds
// one, and on standard error the one to open.
core::Json export_pages(const std::filesystem::path& index) {
  core::Json out = {{"index", index.string()}};
  const std::filesystem::path page = exporting::page_to_open(index.parent_path());
  // `page_to_open` gives back index.html itself when there is no viewer, and comparing the two
  // paths keeps a duplicate out of the JSON.
  if (page != index) out["viewer"] = page.string();
  std::cerr << "用浏览器打开：" << page.string() << '\n';
  return out;
}

// `velmora exports`: the account's exports listed, or one opened or removed.
struct ExportsCommand {
  // An empty string means that the option was not given; with both `remove` and `open` empty the
  // command lists.
  std::string account;
  std::string remove;
  std::string open;
};

// Resolves the account first, so that all three branches work on one account's exports. An error
// thrown by the lookup or the removal skips the JSON line and reaches `run_cli`, which reports it.
int run_exports(const std::filesystem::path& root, const ExportsCommand& command) {
  const std::string uin = archived_account(root, command.account);
  if (!command.remove.empty()) {
    exporting::remove_export(root, uin, command.remove);
    std::cerr << "已删除导出：" << command.remove << '\n';
    std::cout << core::dump_line(core::Json{{"removed", command.remove}}) << '\n';
    return 0;
  }
  if (!command.open.empty()) {
    const exporting::ExportFolder folder = exporting::find_export(root, uin, command.open);
    const std::filesystem::path page = exporting::page_to_open(folder.folder);
    // A browser that cannot be started is an answer, not an error: `opened` is false, the path is
    // printed for opening by hand, and the status stays 0. The path goes through `file_url`
    // because some characters must be percent-encoded in a URL; a space becomes %20.
    const bool opened = open_in_browser(file_url(page.string()));
    std::cerr << (opened ? "已在浏览器中打开：" : "没有可用的浏览器，请手动打开：") << page.string()
              << '\n';
    std::cout << core::dump_line(core::Json{{"opened", opened}, {"path", page.string()}}) << '\n';
    return 0;
  }
  core::Json listed = core::Json::array();
  for (const exporting::ExportFolder& folder : exporting::list_exports(root, uin)) {
    listed.push_back(folder.to_json());
  }
  std::cout << core::dump_pretty(core::Json{{"account", uin}, {"exports", std::move(listed)}})
            << '\n';
  return 0;
}

}  // namespace

int run_cli(int argc, char** argv, const CliExtras& extras) {
  CLI::App app{"Velmora: a private, local archive of one person's QZone moods.", "velmora"};
  app.set_version_flag("--version", std::string("velmora ") + kVersion);
  app.footer(
      "Without a subcommand, velmora opens its window on the data root; without a display it runs "
      "as `velmora serve` does.");

  // Empty until a subcommand's callback fills it, which is also how the code below knows that none
  // was given. A later call of `set_action` replaces the earlier closure, so at most one action
  // runs.
  std::function<int()> action;
  auto set_action = [&action](std::function<int()> f) { action = std::move(f); };

  CLI::App* inspect =
      app.add_subcommand("inspect", "Run one piece of the system on standard input and print JSON");
  // `velmora inspect` alone ends as a parse error instead of falling through to the window.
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

  std::string export_account;
  std::string export_dest;
  CLI::App* exporter = app.add_subcommand(
      "export", "Export an account's archive as an offline folder and print its index.html");
  exporter->add_option("--data-dir", data_dir, "the data root (default: the configured one)");
  exporter->add_option("--account", export_account,
                       "the QQ number (default: the remembered or first account)");
  exporter->add_option("DEST", export_dest,
                       "the new export folder (default: a new folder in the data root's exports)");
  exporter->callback([&] {
    set_action([&] {
      const std::filesystem::path root =
          data_dir.empty() ? data_root() : std::filesystem::path(data_dir);
      std::cout << core::dump_line(
                       export_pages(export_account_folder(root, export_account, export_dest)))
                << '\n';
      return 0;
    });
  });

  ExportsCommand exports_command;
  CLI::App* exports = app.add_subcommand(
      "exports",
      "List an account's exports (date, posts, photos, size on disk), or open or remove one");
  exports->add_option("--data-dir", data_dir, "the data root (default: the configured one)");
  exports->add_option("--account", exports_command.account,
                      "the QQ number (default: the remembered or first account)");
  // Kept as a pointer so that --open can exclude it: giving both is refused while parsing, before
  // anything is removed.
  CLI::Option* remove =
      exports->add_option("--remove", exports_command.remove,
                          "remove this export folder (a name as listed) with everything in it");
  exports
      ->add_option("--open", exports_command.open,
                   "open this export (its viewer, else index.html) in the default browser")
      ->excludes(remove);
  exports->callback([&] {
    set_action([&] {
      const std::filesystem::path root =
          data_dir.empty() ? data_root() : std::filesystem::path(data_dir);
      return run_exports(root, exports_command);
    });
  });

  VerifyCommand verify;
  CLI::App* verifier = app.add_subcommand(
      "verify",
      "Prove an account's archive whole: the database, every saved photo's bytes, and the files "
      "that nothing names. Exits 0 when all is well, 1 when something is lost or damaged, 2 when "
      "only stray files lie around");
  verifier->add_option("--data-dir", data_dir, "the data root (default: the configured one)");
  verifier->add_option("--account", verify.account,
                       "the QQ number (default: the remembered or first account)");
  verifier->add_flag("--fix", verify.fix,
                     "set damaged photos back to pending, so that the next collection (velmora "
                     "collect --mode media) fetches them again; nothing is deleted");
  verifier->callback([&] {
    set_action([&] {
      verify.root = data_dir.empty() ? data_root() : std::filesystem::path(data_dir);
      // A progress line only for a person at a terminal: a log would keep every rewrite.
      return run_verify(verify, std::cout, ::isatty(STDERR_FILENO) == 1 ? &std::cerr : nullptr);
    });
  });

  CollectCommand collect;
  CLI::App* collector = app.add_subcommand(
      "collect", "Sign in with a QR code and collect into the local archive, in this terminal");
  collector->add_option("--data-dir", data_dir, "the data root (default: the configured one)");
  collector
      ->add_option("--mode", collect.mode,
                   "collect (default), backup, deep or media. deep walks years of history feeds "
                   "page by page, past what the current lists show, over as many runs as it "
                   "takes: each run resumes at the page where the last one stopped")
      ->check(CLI::IsMember({"collect", "backup", "deep", "media"}));
  collector->add_option("--workers", collect.workers, "photo download threads (default 6)")
      ->check(CLI::Range(1, 12));
  collector->add_flag("--add", collect.add,
                      "sign in with another QQ account than the selected one");
  // The parser fills a plain int of seconds, seeded from `kLoginTimeout`, and the action converts
  // it to chrono seconds; the upper bound of 86400 is one day.
  int login_timeout = static_cast<int>(kLoginTimeout.count());
  collector
      ->add_option("--login-timeout", login_timeout,
                   "seconds to wait for the QR code to be scanned and confirmed (default 300)")
      ->check(CLI::Range(1, 86400));
  collector->callback([&] {
    set_action([&] {
      collect.root = data_dir.empty() ? data_root() : std::filesystem::path(data_dir);
      collect.login_timeout = std::chrono::seconds(login_timeout);
      return run_collect(collect, std::cout, std::cerr);
    });
  });

  ServeCommand serve;
  CLI::App* server = app.add_subcommand(
      "serve", "Run the application without a window: print its local URL and serve until Ctrl-C");
  server->add_option("--data-dir", data_dir, "the data root (default: the configured one)");
  server->add_option("--port", serve.port, "the loopback port (default: one the system chooses)")
      ->check(CLI::Range(0, 65535));
  server->add_flag("--open", serve.open, "open the application in the default browser");
  server->callback([&] {
    set_action([&] {
      serve.root = data_dir.empty() ? data_root() : std::filesystem::path(data_dir);
      return run_serve(serve, std::cout, std::cerr);
    });
  });

  // Registered in every build, so that asking for the demo where it is absent gives an explanation
  // instead of a parse error.
  CLI::App* demo = app.add_subcommand(
      "demo", extras.demo ? "Try Velmora without an account: a built-in stand-in service and a "
                            "temporary archive"
                          : "Try Velmora without an account: only in a build from the source tree "
                            "(scripts/run demo), not in this one");
  demo->callback([&] {
    set_action([&] {
      // The stand-in service is test code, which an installed copy does not carry.
      if (!extras.demo) {
        throw core::ValueError(
            "这个版本没有包含演示：演示需要测试用的替身服务，只在源码目录的构建中有"
            "（scripts/run demo）");
      }
      return extras.demo();
    });
  });

  // CLI11 reports --help and --version by throwing too; `exit` prints the text they ask for and
  // gives 0, and for a real mistake it prints the error and gives a non-zero status.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  if (!action) {
    // No subcommand: the application itself, in its window when there is a display.
    set_action([] {
      DesktopOptions options;
      options.root = data_root();
      return run_desktop(options, std::cout, std::cerr);
    });
  }
  // The action runs outside the parser's try block, so its failures are reported as JSON and not
  // as usage errors. Exceptions other than the two kinds caught here pass on to the caller of
  // `run_cli`.
  try {
    return action();
  } catch (const core::Error& e) {
    return report(e);
  } catch (const std::filesystem::filesystem_error& e) {
    // The same shape and exit status as `report`, for an exception that has no kind of its own;
    // `failure_type` in the controller gives it the same name.
    std::cout << core::dump_line(core::Json{{"error", "OSError"}, {"message", e.what()}}) << '\n';
    return 1;
  }
}

}  // namespace velmora::app
