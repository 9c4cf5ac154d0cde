// velmora-make-archive: writes a synthetic account archive for demos and manual checks.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>

#include "archive/accounts.h"
#include "archive/storage.h"
#include "core/json.h"
#include "export/exporting.h"
#include "tools/make_archive/make_archive.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  velmora::make_archive::ArchiveSpec spec;
  std::string data_root;
  bool no_images = false;
  bool no_emoji = false;
  std::string export_to;

  CLI::App app{
      "Writes a synthetic archive into DATA_ROOT/UIN (the data root, not the account folder) and "
      "remembers UIN as the selected account there. Prints a JSON summary."};
  app.add_option("--posts", spec.posts, "number of posts")
      ->required()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--seed", spec.seed, "equal seeds give equal archives (default 1)");
  app.add_option("--photo-ratio", spec.photo_ratio, "share of own moods with photos (default 0.5)")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--uin", spec.uin, "the account's QQ number (default 10001)")
      ->check([](const std::string& value) {
        // CLI11 takes an empty string as approval and any other text as the error message. The
        // number also becomes a folder name below DATA_ROOT, so digits alone keep it a single path
        // component.
        return !value.empty() && value.find_first_not_of("0123456789") == std::string::npos
                   ? std::string()
                   : std::string("a QQ number is decimal digits");
      });
  app.add_flag("--no-images", no_images,
               "record saved photos without writing their files (readers see them missing)");
  app.add_flag("--no-emoji", no_emoji, "leave the emoji cache (DATA_ROOT/emojis) alone");
  app.add_option("--export", export_to,
                 "then export the new archive to this folder (it must not exist yet)");
  app.add_option("DATA_ROOT", data_root, "the data root; the account folder is DATA_ROOT/UIN")
      ->required();
  // Returns from main on a usage error or a help request, with CLI11's exit code, so nothing below
  // sees half-read options.
  CLI11_PARSE(app, argc, argv);

  spec.images =
      no_images ? velmora::make_archive::Images::kSkip : velmora::make_archive::Images::kWrite;
  spec.emoji_cache = !no_emoji;
  try {
    // Made absolute so that the account path in the summary does not depend on the working
    // directory.
    const fs::path root = fs::absolute(data_root);
    const velmora::make_archive::Summary summary =
        velmora::make_archive::make_archive(root / spec.uin, spec);
    // Reached only when make_archive has returned, so a refused or failed run leaves the selected
    // account as it was.
    velmora::archive::remember(root, spec.uin);
    velmora::core::Json out = velmora::make_archive::to_json(summary);
    out["account"] = (root / spec.uin).string();
    if (!export_to.empty()) {
      // Opens the archive anew, since make_archive closed its own when it returned. If the export
      // throws, the new archive and the selection stay in place, but no summary is printed and the
      // exit code is 1.
      velmora::archive::Archive archive(root / spec.uin);
      out["export"] = velmora::exporting::export_archive(archive, export_to).string();
    }
    std::printf("%s\n", velmora::core::dump_line(out).c_str());
  } catch (const std::exception& error) {
    // Errors go to stderr, so a script that reads the JSON from stdout does not meet them there.
    std::fprintf(stderr, "velmora-make-archive: %s\n", error.what());
    return 1;
  }
  return 0;
}
