/*
 * Picks one archived account, has its folder verified and turns the report into a JSON document
 * and an exit status. The account is settled first, so a bad number throws before any checking or
 * output. Progress goes to its own optional stream, apart from the JSON.
 */
#include "app/verify_command.h"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <vector>

#include "archive/accounts.h"
#include "collect/verify.h"
#include "core/errors.h"
#include "core/json.h"

namespace velmora::app {

std::string archived_account(const std::filesystem::path& root, std::string uin) {
  const std::vector<std::string> choices = archive::account_choices(root);
  if (uin.empty()) uin = archive::selected(root, choices).value_or("");
  if (uin.empty()) throw core::ValueError("本机还没有档案：" + root.string());
  // The number becomes a folder name under the root, so text such as "../x" is refused here,
  // whether it was typed or remembered.
  const bool digits = uin.size() <= 20 && std::all_of(uin.begin(), uin.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) throw core::ValueError("无效的档案账号");
  if (std::find(choices.begin(), choices.end(), uin) == choices.end()) {
    throw core::ValueError("本机没有这个账号的档案");
  }
  return uin;
}

namespace {

// One line, written over in place as the photos are checked ("\r" and no newline until the last
// photo), and only when the percentage moves: a terminal shows where the check stands.
class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& err) : err_(err) {}
  void operator()(std::int64_t checked, std::int64_t total) {
    // A total of 0 counts as 100% and avoids dividing by zero. With 300 photos, the first prints
    // 0%, the second is skipped as still 0%, and the third prints 1%.
    const std::int64_t percent = total > 0 ? checked * 100 / total : 100;
    // The last photo passes even at an unchanged percentage, because it brings the closing
    // newline.
    if (percent == shown_ && checked != total) return;
    shown_ = percent;
    err_ << "\r已校验照片 " << checked << "/" << total << "（" << percent << "%）";
    if (checked == total) err_ << '\n';
    err_.flush();
  }

 private:
  std::ostream& err_;
  std::int64_t shown_ = -1;
};

}  // namespace

int run_verify(const VerifyCommand& command, std::ostream& out, std::ostream* progress) {
  const std::string uin = archived_account(command.root, command.account);
  collect::VerifyProgress told;
  if (progress != nullptr) told = ProgressLine(*progress);
  const collect::VerifyReport report = collect::verify_archive(
      command.root / uin, command.fix ? collect::Fix::Yes : collect::Fix::No, told);
  core::Json document = core::object_with_room(10);
  document["account"] = uin;
  const core::Json found = report.to_json();
  for (const auto& member : found.items()) document[member.key()] = member.value();
  out << core::dump_pretty(document) << '\n';
  // Damage is tested before leftovers, so an archive with both gives kVerifyDamaged.
  if (!report.whole()) return kVerifyDamaged;
  return report.tidy() ? kVerifyTidy : kVerifyLeftovers;
}

}  // namespace velmora::app
