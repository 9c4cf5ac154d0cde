/*
 * Runs one background task at a time, a QR login followed by a collection or the back-fill of one
 * photo, and keeps the state that a front end reads through `state()`. `start` and `resume_media`
 * mark the task active under `lock_` and then hand its body to `start_thread`; the task reports
 * through `notify` and clears `active_` as its last change. `lock_` guards the shared fields and
 * is taken again by nested calls, so it must stay re-entrant. Stopping goes through the `stop_`
 * event, which the tasks ask between steps and during transfers. `shutdown` bars new tasks before
 * it joins the thread.
 */
#include "app/controller.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <filesystem>
#include <typeinfo>
#include <utility>

#include "archive/accounts.h"
#include "archive/locking.h"
#include "archive/photo_download.h"
#include "archive/storage.h"
#include "collect/repairs.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "core/time.h"
#include "media/parallel.h"
#include "media/photo_fetch.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr std::chrono::milliseconds kReadOnlyBusy{2000};
constexpr std::chrono::milliseconds kBackfillBusy{30'000};

// A number that passes can be joined to the root as a folder name: it holds only digits, so no
// slash or dot can lead elsewhere. "12345" passes; "", "12a" and "../1" do not, nor do 21 digits.
bool is_uin(std::string_view text) {
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string text_value(const Json& value) {
  return value.is_string() ? value.get<std::string>() : core::text_of(value);
}

std::optional<std::string> read_nickname(const fs::path& profile) {
  try {
    const Json data = core::parse_json(core::read_file(profile));
    const Json* nickname = data.is_object() ? core::member(data, "nickname") : nullptr;
    if (core::is_empty(nickname)) return std::nullopt;
    return text_value(*nickname);
  } catch (const core::Error&) {
    // A missing, unreadable or damaged profile leaves the default name: it is only a label.
    return std::nullopt;
  }
}

}  // namespace

std::string unreadable_archive_message(const std::string& uin, const std::exception& error) {
  return "档案 " + uin + " 无法读取，可能已损坏（" + core::cut(error.what(), 200) +
         "）。请在终端运行 velmora verify --account " + uin +
         " 检查；其他档案仍可在“切换档案”中打开。";
}

// The first match wins, and our own errors are asked first because they name their kind
// themselves. A `std::bad_alloc` gives "MemoryError", and a type not listed gives "RuntimeError".
// The tasks show this short name where they keep the full text back.
std::string failure_type(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const core::Error*>(&error)) return std::string(ours->kind());
  if (dynamic_cast<const fs::filesystem_error*>(&error)) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
  return "RuntimeError";
}

// A selected archive that is read-only or fails its repairs with a core::Error does not stop
// construction: the problem goes into `startup_problem_` and `message_`. The root must exist
// before its accounts are listed, and `account_` must be set before `load_profile` reads it.
Controller::Controller(fs::path root, ControllerOptions options)
    : root_(std::move(root)), options_(std::move(options)) {
  fs::create_directories(root_);
  account_ = archive::selected(root_, archive::account_choices(root_));
  load_profile();
  if (account_) {
    const fs::path folder = root_ / *account_;
    if (!archive::is_writable(folder)) {
      // A read-only archive is browsed as it is: no repair could be written.
      startup_problem_ = archive::ReadOnlyFolder(folder).what();
    } else {
      try {
        collect::startup_repairs(folder);
      } catch (const core::Error& error) {
        // One damaged archive must not lock the user out of the others.
        startup_problem_ = unreadable_archive_message(*account_, error);
      }
    }
    if (!startup_problem_.empty()) message_ = startup_problem_;
  }
#ifdef __GLIBC__
  // The repairs read every record once; give that memory back before the process idles.
  ::malloc_trim(0);
#endif
}

// The task's thread uses `this`, so it is stopped and joined before any member goes away.
Controller::~Controller() {
  shutdown(true);
}

// Starts from the default name, so that an account without a readable profile does not keep the
// name of the one shown before. `switch_account` calls this with `lock_` held.
void Controller::load_profile() {
  std::lock_guard guard(lock_);
  nickname_ = kDefaultNickname;
  if (!account_) return;
  if (auto nickname = read_nickname(root_ / *account_ / "profile.json")) nickname_ = *nickname;
}

void Controller::add_event(const std::string& kind, const std::string& message) {
  events_.push_back({kind, message, core::format_local_now("%H:%M:%S")});
  while (events_.size() > kMaxEvents) events_.pop_front();
}

// Progress only feeds the model and leaves no event, or the counts would push the texts out of the
// bounded log. A "status" becomes the current message and an event; other kinds, such as "media"
// and "error", become events alone.
void Controller::notify(const std::string& kind, const Json& value) {
  std::lock_guard guard(lock_);
  if (kind == "progress") {
    progress_.update(value);
    return;
  }
  const std::string text = text_value(value);
  if (kind == "status") message_ = text;
  add_event(kind, text);
}

// Only an account already archived here can be chosen. A switch is allowed while a task runs:
// `task_account_` still names the task's own account, so the one shown may differ from it.
void Controller::switch_account(const std::string& uin) {
  if (!is_uin(uin)) throw core::ValueError("无效的档案账号");
  const std::vector<std::string> choices = archive::account_choices(root_);
  if (std::find(choices.begin(), choices.end(), uin) == choices.end()) {
    throw core::ValueError("本机没有这个账号的档案");
  }
  std::lock_guard guard(lock_);
  account_ = uin;
  // What start-up found in the archive left behind no longer describes the one shown.
  if (!active_ && !startup_problem_.empty() && message_ == startup_problem_) {
    message_ = kIdleMessage;
  }
  load_profile();
  archive::remember(root_, uin);
}

// Opens a fresh read-only connection for the caller to own. An empty `account` means the one
// shown, which is copied under a lock that is let go before the file work. Nothing comes back for
// no selection, an invalid number or no archive yet; database errors are thrown.
std::optional<ReadHandle> Controller::read_archive(const std::string& account) const {
  std::string uin = account;
  if (uin.empty()) {
    std::lock_guard guard(lock_);
    if (!account_) return std::nullopt;
    uin = *account_;
  }
  if (!is_uin(uin)) return std::nullopt;
  const fs::path folder = root_ / uin;
  const fs::path file = folder / archive::kArchiveFile;
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  ReadHandle handle{folder, archive::Connection(file, archive::Access::ReadOnly, kReadOnlyBusy)};
  // A collection that creates the account writes the file before its tables: until they are
  // committed, the folder holds no archive yet (rather than one that fails every read).
  if (!handle.db.row("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'posts'")) {
    return std::nullopt;
  }
  return handle;
}

core::ClientOptions Controller::client_options() const {
  core::ClientOptions client;
  if (options_.net) client.net = *options_.net;
  client.connect_timeout = options_.connect_timeout;
  client.read_timeout = options_.read_timeout;
  return client;
}

collect::TrialOptions Controller::trial_options(const std::string& mode, int workers) const {
  // A back-fill's mode passed back to a start asks for the full collection.
  collect::TrialOptions trial =
      collect::options_for_mode(mode == "backfill" ? "collect" : mode, workers);
  if (options_.limits) trial.limits = *options_.limits;
  if (options_.net) trial.net = *options_.net;
  return trial;
}

void Controller::start_thread(std::function<void()> body) {
  std::lock_guard guard(thread_mutex_);
  // The previous task has set `active` false as its very last step: joining it is immediate.
  if (thread_.joinable()) thread_.join();
  // Assigning to a `std::thread` that is still joinable ends the process, hence the join first.
  // `upgrade` and `relogin` get here with `lock_` held, so a task must not need that lock again
  // once it has cleared `active_`.
  thread_ = std::thread(std::move(body));
}

std::optional<fs::path> Controller::read_only_target(
    const std::optional<std::string>& expected) const {
  if (!archive::is_writable(root_)) return root_;
  std::error_code error;
  // A folder that does not exist yet is no obstacle, since the root, found writable above, can
  // take it.
  if (expected && fs::is_directory(root_ / *expected, error) &&
      !archive::is_writable(root_ / *expected)) {
    return root_ / *expected;
  }
  return std::nullopt;
}

// Marks the task active before its thread exists, so a second call returns early. During a login
// that second call still changes the workers and the mode, which `collection_task` reads only
// after the sign-in. A refusal for a read-only folder is told through `message_` and `outcome_`,
// not by an exception.
void Controller::start(int workers, const std::string& mode, const std::string& intent) {
  std::optional<std::string> expected;
  std::shared_ptr<protocol::QQSession> kept;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    if (active_) {
      if (phase_ == "login") {
        media_workers_ = workers;
        mode_ = mode;
      }
      return;
    }
    expected = intent == "update" ? account_ : std::nullopt;
    // Refused before the login: a QR code scanned for a collection that cannot write is wasted.
    if (const std::optional<fs::path> read_only = read_only_target(expected)) {
      progress_.reset();
      outcome_ = "failed";
      phase_ = "error";
      message_ = archive::ReadOnlyFolder(*read_only).what();
      return;
    }
    task_account_ = expected;
    progress_.reset();
    outcome_.reset();
    events_.clear();
    refresh_qr_.clear();
    kept = std::move(qq_);
    qq_.reset();
    media_workers_ = workers;
    mode_ = mode;
    active_ = true;
    // Cleared before the thread starts: a stop left set by the last task would cancel this one at
    // once.
    stop_.clear();
    phase_ = "login";
    message_ = "正在获取 QQ 二维码";
    qr_.reset();
  }
  // No task runs, so nothing else uses the kept session.
  if (kept) kept->close();
  start_thread([this, expected] { collection_task(expected); });
}

void Controller::collection_task(std::optional<std::string> expected) {
  std::shared_ptr<protocol::QQSession> session;
  // True once `qq_` holds the session for later use; until then this task owns it and closes it at
  // the end.
  bool kept = false;
  try {
    session = std::make_shared<protocol::QQSession>(client_options());
    // Each byte resets the read time-out, so a login host that trickles its answer would hold a QR
    // fetch or a poll for good: the stop is asked during them too.
    const core::AbortCheck stopped = [this] {
      if (stop_.is_set()) throw core::Stopped("stop requested");
    };
    try {
      // One pass per QR code. The inner loop polls the code and breaks off when it has expired,
      // was confirmed, or a new one was asked for; this condition then decides whether to fetch
      // another.
      while (!session->uin() && !stop_.is_set()) {
        const std::string png = session->qr(stopped);
        {
          std::lock_guard guard(lock_);
          qr_ = "data:image/png;base64," + core::base64(png);
          message_ = "用手机 QQ 扫码，并在手机上确认登录";
        }
        while (true) {
          if (stop_.wait_for(options_.poll_interval)) break;
          if (refresh_qr_.is_set()) {
            refresh_qr_.clear();
            break;
          }
          const std::string result = session->poll(stopped);
          if (result == "65" || result == "ok") break;
          if (result == "67" || result == "68") notify("status", "已扫码，请在手机 QQ 上确认");
        }
      }
    } catch (const core::Stopped&) {
      // A stop that ended a transfer under way cancels the login as one between polls does.
      if (!stop_.is_set()) throw;
    }
    if (session->uin() && !stop_.is_set()) {
      const std::string uin = *session->uin();
      // Thrown before the session is kept and before anything is written for the account that
      // signed in, so the session is closed below and the selection stays as it was.
      if (expected && *expected != uin) throw core::ProtocolError(std::string(kAccountMismatch));
      std::string nickname;
      int workers = 6;
      std::string mode;
      {
        std::lock_guard guard(lock_);
        qq_ = session;
        kept = true;
        task_account_ = uin;
        if (account_ != uin) {
          events_.clear();
          output_.reset();
        }
        account_ = uin;
        if (!session->nickname().empty()) nickname_ = session->nickname();
        nickname = nickname_;
        qr_.reset();
        phase_ = "collecting";
        archive::remember(root_, uin);
        workers = media_workers_;
        mode = mode_;
      }
      const fs::path folder = root_ / uin;
      fs::create_directory(folder);
      archive::write_profile(folder, nickname, uin);
      // Runs without `lock_`: it can take long, and `notify` takes the lock for each message, so
      // `state()` goes on answering.
      const collect::TrialResult result = collect::run_trial(
          *session, root_, stop_,
          [this](const std::string& kind, const Json& value) { notify(kind, value); },
          trial_options(mode, workers));
      const std::string state = core::text_of(result.report["state"]);
      std::string prefix;
      if (state == "paused") prefix = "已暂停，断点已保存；";
      if (state == "failed") prefix = "任务中断，已有成果已保存；";
      {
        // One lock for the whole outcome, so a reader never sees the phase "done" with the old
        // output. A failed run passes through "done" to "error" within it, and its issues follow
        // as error events.
        std::lock_guard guard(lock_);
        output_ = result.index.string();
        outcome_ = state;
        progress_.finish();
        phase_ = "done";
        notify("status", prefix + "已导出 " + core::text_of(result.report["exported_posts"]) +
                             " 条记录、" + core::text_of(result.report["exported_photos"]) +
                             " 张照片");
        if (state == "failed") {
          phase_ = "error";
          for (const Json& issue : core::as_list(result.report["issues"])) notify("error", issue);
        }
      }
    }
  } catch (const std::exception& error) {
    const bool own_message = dynamic_cast<const core::ProtocolError*>(&error) ||
                             dynamic_cast<const core::CollectionBusy*>(&error) ||
                             dynamic_cast<const archive::ReadOnlyFolder*>(&error) ||
                             dynamic_cast<const core::DiskFull*>(&error);
    std::lock_guard guard(lock_);
    outcome_ = "failed";
    phase_ = "error";
    notify("status", own_message ? std::string(error.what())
                                 : "处理未完成：" + failure_type(error) + "。已有档案仍可查看。");
  }
  if (session && !kept) session->close();
  std::lock_guard guard(lock_);
  progress_.finish();
  qr_.reset();
  // A run that finished or failed has set "done" or "error" by now. Either phase found here means
  // that the login was cancelled: `request_stop` sets "stopping", while `closing` sets only the
  // event and leaves "login".
  if (phase_ == "login" || phase_ == "stopping") {
    phase_ = "ready";
    message_ = kCancelledLogin;
  }
  active_ = false;
}

// Starts a back-fill for one photo. It gives false when a task runs, the controller is closed, or
// the archive cannot be read or has no unsaved photo with that id. The checks and the marking
// share one lock, so two calls cannot both start.
bool Controller::resume_media(const std::string& retry_id) {
  std::string account;
  {
    std::lock_guard guard(lock_);
    if (active_ || closed_ || !account_) return false;
    account = *account_;
    std::optional<ReadHandle> handle;
    try {
      handle = read_archive(account);
    } catch (const archive::DatabaseError&) {
      return false;  // the archive went away since start-up
    }
    if (!handle) return false;
    const bool exists =
        handle->db.row("SELECT id FROM media WHERE id = ? AND state != 'saved'", retry_id)
            .has_value();
    handle->db.close();
    if (!exists) return false;
    task_account_ = account;
    progress_.reset();
    outcome_.reset();
    progress_.update(Json{{"stage", "media"}, {"total", 1}});
    active_ = true;
    mode_ = "backfill";
    phase_ = "collecting";
    stop_.clear();
    media_queued_ = {retry_id};
    message_ = "正在补全 1 张历史记录图片";
  }
  start_thread([this, account, retry_id] { backfill_task(account, {retry_id}); });
  return true;
}

void Controller::backfill_task(std::string account, std::vector<std::string> ids) {
  const fs::path folder = root_ / account;
  try {
    int workers = 6;
    {
      std::lock_guard guard(lock_);
      workers = media_workers_;
    }
    // The collection lock covers both the upgrade and the downloads, so no collection that takes
    // the same lock can write in between.
    const media::MediaCounts counts = archive::collection_lock(folder, [&] {
      // An account chosen after start-up may hold an archive of an earlier version, and the
      // downloads write the columns that the upgrade adds.
      archive::Archive(folder).close();
      return media::process_media(
          ids, [this, &folder](const std::string& id) { return backfill_worker(folder, id); },
          [this](std::int64_t done, std::int64_t total, std::int64_t saved, std::int64_t) {
            notify("progress", Json{{"stage", "media"}, {"done", done}, {"total", total}});
            notify("media", "补图 " + std::to_string(done) + "/" + std::to_string(total) +
                                " · 成功 " + std::to_string(saved));
          },
          workers);
    });
    std::lock_guard guard(lock_);
    const bool stopped = stop_.is_set();
    notify("status", stopped ? "图片补全已停止，已保存 " + std::to_string(counts.saved) + " 张"
                             : "图片补全完成，已保存 " + std::to_string(counts.saved) +
                                   " 张，未取得 " + std::to_string(counts.failed) + " 张");
    phase_ = "done";
    outcome_ = stopped ? "paused" : "completed";
  } catch (const std::exception& error) {
    std::lock_guard guard(lock_);
    notify("status", "图片补全未完成，可点击未保存图片重试：" + failure_type(error));
    phase_ = "error";
  }
  std::lock_guard guard(lock_);
  progress_.finish();
  // Ids that a stop or an error left behind are dropped, so `state()` shows none as waiting after
  // the end.
  media_running_.clear();
  media_queued_.clear();
  active_ = false;
}

bool Controller::backfill_worker(const fs::path& folder, const std::string& id) {
  {
    std::lock_guard guard(lock_);
    media_queued_.erase(id);
    if (stop_.is_set()) return false;
    media_running_.insert(id);
  }
  // Takes the id out of `media_running_` on every way out, exceptions included. It is declared
  // before `archive` and so destroyed after it: the id leaves the set only when the worker's
  // archive is gone.
  struct Done {
    Controller& self;
    const std::string& id;
    ~Done() {
      std::lock_guard guard(self.lock_);
      self.media_running_.erase(id);
    }
  } done{*this, id};
  archive::Archive archive(folder, archive::Connection(folder / archive::kArchiveFile,
                                                       archive::Access::ReadWrite, kBackfillBusy));
  // The photo hosts' own time-outs; a host that trickles its body resets the read time-out with
  // each byte, so the stop is asked during the transfer too.
  core::ClientOptions photo = client_options();
  photo.connect_timeout = std::chrono::milliseconds(5000);
  photo.read_timeout = std::chrono::milliseconds(8000);
  const media::Transport transport = [this, photo](const std::string& url) {
    return media::fetch(url, media::kMaxMediaBytes, photo, [this] {
      if (stop_.is_set()) throw core::Stopped("stop requested");
    });
  };
  try {
    return archive::download(archive, id, transport).has_value();
  } catch (const core::Stopped&) {
    // Stopped mid-transfer: the slot is left as it was, as for a slot the stop came before.
    if (!stop_.is_set()) throw;
    return false;
  }
}

// Copies everything under one lock, so the caller gets the values of a single moment and can use
// them without locking.
ControllerState Controller::state() const {
  std::lock_guard guard(lock_);
  ControllerState out;
  out.active = active_;
  out.phase = phase_;
  out.message = message_;
  out.mode = mode_;
  out.media_running.assign(media_running_.begin(), media_running_.end());
  out.media_queued.assign(media_queued_.begin(), media_queued_.end());
  out.qr = qr_;
  out.account = account_;
  out.nickname = nickname_;
  out.events = Json::array();
  for (const Event& event : events_) {
    Json item = core::object_with_room(3);
    item["kind"] = event.kind;
    item["message"] = event.message;
    item["time"] = event.time;
    out.events.push_back(std::move(item));
  }
  out.task_account = task_account_;
  out.outcome = outcome_;
  out.progress = progress_.snapshot(active_, phase_);
  out.output = output_;
  return out;
}

bool Controller::active() const {
  std::lock_guard guard(lock_);
  return active_;
}

std::optional<std::string> Controller::account() const {
  std::lock_guard guard(lock_);
  return account_;
}

// May give "backfill" while a photo is fetched; `trial_options` turns that into a full collection
// when it comes back in a start.
std::string Controller::default_mode() const {
  std::lock_guard guard(lock_);
  return active_ ? mode_ : "collect";
}

// Takes effect when the task next wakes from its pause between polls. The old image is cleared at
// once, so the code being replaced is no longer offered.
bool Controller::request_qr_refresh() {
  std::lock_guard guard(lock_);
  if (!active_ || phase_ != "login") return false;
  qr_.reset();
  refresh_qr_.set();
  return true;
}

void Controller::request_stop() {
  std::lock_guard guard(lock_);
  if (!active_) return;
  const bool login = phase_ == "login";
  stop_.set();
  phase_ = "stopping";
  notify("status", login ? "正在取消扫码…" : "正在停止网络任务，已有回忆已保存，准备导出…");
}

bool Controller::upgrade() {
  {
    std::lock_guard guard(lock_);
    if (active_) return false;
    // Under the re-entrant lock, so that no other start slips in between.
    start(6, "media", "update");
  }
  return true;
}

// Drops the kept session, so a new QR code is needed, and starts again with the last workers and
// mode. After a back-fill that mode is "backfill", which `trial_options` maps to "collect".
bool Controller::relogin() {
  std::shared_ptr<protocol::QQSession> kept;
  {
    std::lock_guard guard(lock_);
    if (active_) return false;
    kept = std::move(qq_);
    qq_.reset();
    if (kept) kept->close();
    start(media_workers_, mode_, "update");
  }
  return true;
}

void Controller::set_output(const fs::path& index) {
  std::lock_guard guard(lock_);
  output_ = index.string();
}

// Tells whether the window may close. With a task running it requests the stop and gives false; it
// gives true once the task has ended.
bool Controller::closing() {
  std::lock_guard guard(lock_);
  if (!active_) return true;
  stop_.set();
  notify("status", "正在停止并保存，请等待完成后再关闭窗口");
  return false;
}

// Must not be called with `lock_` held while a task runs: the task needs that lock to finish, and
// the join would never return.
void Controller::wait() {
  std::lock_guard guard(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

// With `stop_task` false a running task is left to finish, and the call lasts as long. A second
// call, such as the destructor's, finds nothing left to join or close.
void Controller::shutdown(bool stop_task) {
  {
    // Under the lock that start() holds while it marks a task active: a start either comes
    // before, and its task sees the stop, or after, and starts nothing.
    std::lock_guard guard(lock_);
    closed_ = true;
    if (stop_task && active_) stop_.set();
  }
  wait();
  std::shared_ptr<protocol::QQSession> kept;
  {
    std::lock_guard guard(lock_);
    kept = std::move(qq_);
    qq_.reset();
  }
  if (kept) kept->close();
}

}  // namespace velmora::app
