// `velmora verify`: proves an account's archive whole from the terminal. Prints what
// collect::verify_archive found as one JSON document and says it in the exit status; `--fix` sets
// damaged photos back to pending for the next collection.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>

namespace velmora::app {

// Exit statuses of `velmora verify`.
inline constexpr int kVerifyTidy = 0;       // whole, and no stray file
inline constexpr int kVerifyDamaged = 1;    // something lost or damaged (or verify itself failed)
inline constexpr int kVerifyLeftovers = 2;  // whole, but files lie around that nothing names

struct VerifyCommand {
  std::filesystem::path root;  // the data root
  std::string account;         // empty: the remembered or first account
  bool fix = false;
};

// The QQ number of the archive that a command works on: `uin`, or when empty the remembered or
// first account of `root`. ValueError (Chinese text) when the root holds no archive, the number is
// malformed or has no archive there.
std::string archived_account(const std::filesystem::path& root, std::string uin);

// Verifies the chosen account and writes {"account", …the report's members} to `out` in the
// indented form; gives kVerifyTidy, kVerifyDamaged or kVerifyLeftovers. The errors of
// archived_account and collect::verify_archive pass (CollectionBusy while a collection runs).
// With `progress` (standard error when it is a terminal) one line there tells how many photos
// are checked, written over in place and ended with a newline at the last; the report is the same.
int run_verify(const VerifyCommand& command, std::ostream& out, std::ostream* progress = nullptr);

}  // namespace velmora::app
