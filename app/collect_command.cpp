#include "app/collect_command.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

#include "app/controller.h"
#include "app/signals.h"
#include "archive/accounts.h"
#include "archive/locking.h"
#include "archive/sqlite.h"
#include "archive/storage.h"
#include "collect/deep_history.h"
#include "collect/repairs.h"
#include "collect/trial.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/sync.h"
#include "export/export_folders.h"
#include "media/qr_image.h"
#include "protocol/online.h"
#include "read/progress.h"

namespace velmora::app {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(2000);

// "5 分钟" or "90 秒": the login's time limit as the user reads it.
std::string limit_text(std::chrono::seconds limit) {
  if (limit.count() % 60 == 0) return std::to_string(limit.count() / 60) + " 分钟";
  return std::to_string(limit.count()) + " 秒";
}

// Shows each QR code and polls it every 2 seconds until the phone confirms, a code is replaced
// when it expires. Gives false when the user stopped the login; core::Stopped when `limit` passed
// without a confirmed login, so that an unattended terminal does not wait forever.
bool login(protocol::QQSession& qq, core::Event& stop, std::chrono::seconds limit,
           std::ostream& err) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto check_deadline = [&] {
    if (std::chrono::steady_clock::now() < deadline) return;
    throw core::Stopped(limit_text(limit) +
                        "内没有完成扫码登录，已结束；需要时请重新运行 velmora collect");
  };
  // Each byte resets the read time-out, so a login host that trickles its answer would hold a QR
  // fetch or a poll for good: the stop and the time limit are asked during them too.
  const core::AbortCheck abort_check = [&] {
    if (stop.is_set()) throw core::Stopped("stop requested");
    check_deadline();
  };
  try {
    while (!qq.uin() && !stop.is_set()) {
      check_deadline();
      const std::string png = qq.qr(abort_check);
      err << '\n'
          << media::qr_text(media::qr_modules(png)) << "用手机 QQ 扫码，并在手机上确认登录"
          << std::endl;
      bool scanned = false;
      while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (stop.wait_for(std::clamp(left, std::chrono::milliseconds(0), kPollInterval))) {
          return false;
        }
        check_deadline();
        const std::string state = qq.poll(abort_check);
        if (state == "ok") break;
        if (state == "65") {
          err << "二维码已过期，正在刷新" << std::endl;
          break;
        }
        if ((state == "67" || state == "68") && !scanned) {
          scanned = true;
          err << "已扫码，请在手机 QQ 上确认" << std::endl;
        }
      }
    }
  } catch (const core::Stopped&) {
    // A stop that ended a transfer under way cancels the login as one between polls does; the
    // time limit's own Stopped goes on.
    if (!stop.is_set()) throw;
    return false;
  }
  return qq.uin().has_value() && !stop.is_set();
}

}  // namespace

namespace {

// The text before a status's first digit: statuses that share it and hold a digit count on.
std::string_view counting_stem(std::string_view text) {
  const auto digit = text.find_first_of("0123456789");
  return digit == std::string_view::npos ? std::string_view() : text.substr(0, digit);
}

// In deep mode, the scan's totals over all its runs, read from the checkpoint the run stored last,
// under the segment lines at most every few seconds.
class DeepTotals {
 public:
  explicit DeepTotals(std::filesystem::path account) : account_(std::move(account)) {}

  void after(const std::string& kind, const core::Json& value, ProgressLines& lines) {
    if (kind != "status" || !value.is_string() ||
        !value.get_ref<const std::string&>().starts_with(kSegmentLine)) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - shown_ < kEvery) return;
    shown_ = now;
    try {
      if (!db_) {
        db_.emplace(account_ / archive::kArchiveFile, archive::Access::ReadOnly,
                    std::chrono::milliseconds(2000));
      }
      const std::optional<core::Json> state = collect::load_state(*db_);
      if (!state) return;
      lines("status", "深度找回累计：分段 " + core::text_of(state->value("index", core::Json(0))) +
                          "/" + std::to_string(state->value("tasks", core::Json::array()).size()) +
                          " 已完成，请求 " +
                          core::text_of(state->value("requests", core::Json(0))) + " 次，卡片 " +
                          core::text_of(state->value("raw_cards", core::Json(0))) + " 张");
    } catch (const core::Error&) {
      // Only a display: the run goes on whatever this read meets.
    } catch (const core::Json::exception&) {
    }
  }

 private:
  static constexpr std::string_view kSegmentLine = "深度找回：";
  static constexpr auto kEvery = std::chrono::seconds(5);
  std::filesystem::path account_;
  std::optional<archive::Connection> db_;
  std::chrono::steady_clock::time_point shown_{};
};

}  // namespace

ProgressLines::ProgressLines(std::ostream& err, Clock clock)
    : err_(err),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

ProgressLines::~ProgressLines() {
  std::lock_guard lock(mutex_);
  flush_held();
}

void ProgressLines::operator()(const std::string& kind, const core::Json& value) {
  std::lock_guard lock(mutex_);
  if (kind == "progress") {
    progress_.update(value);
    const core::Json shot = progress_.snapshot(true, "collecting");
    std::string line = "[" + core::text_of(shot["label"]) + "]";
    if (!shot["total"].is_null()) {
      line += " " + std::to_string(shot["done"].get<std::int64_t>()) + "/" +
              std::to_string(shot["total"].get<std::int64_t>()) + " (" +
              core::float_repr(shot["percent"].get<double>()) + "%)";
    }
    if (shot["eta"].is_array()) {
      line += " 约需 " + std::to_string(shot["eta"][0].get<std::int64_t>()) + "–" +
              std::to_string(shot["eta"][1].get<std::int64_t>()) + " 秒";
    }
    if (line != last_progress_) {
      flush_held();
      err_ << line << std::endl;
    }
    last_progress_ = line;
    return;
  }
  const std::string text = value.is_string() ? value.get<std::string>() : core::dump_line(value);
  if (kind == "error") {
    flush_held();
    err_ << "错误：" << text << std::endl;
    return;
  }
  const std::string_view stem = counting_stem(text);
  const auto now = clock_();
  if (!stem.empty() && stem == counting_stem(last_status_) &&
      now - shown_at_ < std::chrono::seconds(1)) {
    held_ = text;
    return;
  }
  if (stem.empty() || stem != counting_stem(last_status_)) flush_held();
  held_.reset();
  show(text);
}

void ProgressLines::show(const std::string& line) {
  err_ << line << std::endl;
  last_status_ = line;
  shown_at_ = clock_();
}

void ProgressLines::flush_held() {
  if (!held_) return;
  const std::string line = std::move(*held_);
  held_.reset();
  show(line);
}

int run_collect(const CollectCommand& command, std::ostream& out, std::ostream& err) {
  collect::TrialOptions options = collect::options_for_mode(command.mode, command.workers);
  const std::filesystem::path root = command.root;
  std::filesystem::create_directories(root);
  const std::optional<std::string> expected =
      command.add ? std::nullopt : archive::selected(root, archive::account_choices(root));

  // A run that could not write is refused before anyone scans a QR code for it.
  archive::require_writable(root);
  if (options.deep && expected) {
    if (const auto why = collect::deep_refusal(root / *expected)) throw core::ValueError(*why);
  }
  if (expected) {
    const std::filesystem::path account = root / *expected;
    { archive::CollectionLock probe(account); }  // busy elsewhere, or a read-only folder
    // An archive kept from the terminal alone gets the repairs the window does at its start; a
    // damaged one fails here.
    try {
      collect::startup_repairs(account);
    } catch (const archive::DatabaseError& error) {
      throw archive::DatabaseError(unreadable_archive_message(*expected, error), error.code());
    }
  }

  core::Event stop;
  // The first SIGINT or SIGTERM asks the run to stop; the second ends the process at once, as a
  // user pressing Ctrl-C twice expects.
  SignalWatcher signals([&stop, &err](int count) {
    if (count > 1) std::_Exit(130);
    err << "正在停止网络任务，已有回忆已保存，准备导出…（再按一次 Ctrl-C 立即退出）" << std::endl;
    stop.set();
  });
  protocol::QQSession qq;
  err << "正在获取 QQ 二维码" << std::endl;
  bool signed_in = false;
  try {
    signed_in = login(qq, stop, command.login_timeout, err);
  } catch (...) {
    qq.close();
    throw;
  }
  if (!signed_in) {
    qq.close();
    err << "已取消扫码；本地档案仍可浏览" << std::endl;
    return 130;
  }
  const std::string uin = *qq.uin();
  if (expected && *expected != uin) {
    qq.close();
    throw core::ProtocolError(std::string(kAccountMismatch));
  }
  archive::remember(root, uin);
  const std::filesystem::path account = root / uin;
  std::filesystem::create_directories(account);
  archive::write_profile(account, qq.nickname(), uin);
  err << "已登录：" << (qq.nickname().empty() ? uin : qq.nickname()) << std::endl;

  ProgressLines lines(err);
  DeepTotals totals(account);
  collect::TrialResult result;
  try {
    // An account first seen at this login gets the repairs that the selected one had above.
    if (expected != uin) collect::startup_repairs(account);
    result = collect::run_trial(
        qq, root, stop,
        [&](const std::string& kind, const core::Json& value) {
          lines(kind, value);
          if (options.deep) totals.after(kind, value, lines);
        },
        options);
  } catch (...) {
    qq.close();
    throw;
  }
  qq.close();
  if (options.deep && result.report["state"] == "paused") {
    // The segment as the status lines number it, from 1.
    const core::Json& scan = result.report["deep_scan"];
    const core::Json index = scan.value("index", core::Json(0));
    err << "深度找回已暂停，断点已保存：分段 "
        << (index.is_number_integer() ? std::to_string(index.get<std::int64_t>() + 1)
                                      : core::text_of(index))
        << " 已读 " << core::text_of(scan.value("page", core::Json(0)))
        << " 页；再次运行 velmora collect --mode deep 会从这里继续" << std::endl;
  }
  core::Json printed = {{"index", result.index.string()}};
  // The viewer, when the export has one, is the page to open; index.html stays printed beside it.
  const std::filesystem::path page = exporting::page_to_open(result.index.parent_path());
  if (page != result.index) printed["viewer"] = page.string();
  printed["report"] = result.report;
  err << "用浏览器打开：" << page.string() << std::endl;
  out << core::dump_pretty(printed) << '\n';
  const std::string state = core::text_of(result.report["state"]);
  return state == "failed" ? 1 : 0;
}

}  // namespace velmora::app
