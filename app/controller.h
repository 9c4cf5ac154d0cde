// The application controller: the selected local archive, the one task thread (a QR login followed
// by a collection run, or a back-fill of one photo without login), the phase, message, events and
// stage progress the window shows, and the QQ session kept after a successful login.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/sqlite.h"
#include "collect/trial.h"
#include "core/json.h"
#include "core/net.h"
#include "core/sync.h"
#include "protocol/online.h"
#include "read/progress.h"

namespace velmora::app {

inline constexpr std::string_view kIdleMessage = "已保存的回忆随时可看";
inline constexpr std::string_view kDefaultNickname = "我的空间";
inline constexpr std::string_view kCancelledLogin = "已取消扫码；本地档案仍可浏览";
inline constexpr std::string_view kAccountMismatch =
    "扫码账号与待更新档案不一致。请用该档案账号扫码；新账号请从“切换档案 → 添加账号”进入。";
inline constexpr std::size_t kMaxEvents = 80;

// Where tasks connect and how they are paced; the defaults are production's. Tests point the
// sessions and photo fetches at fake-qzone, shrink the run's budgets and the QR poll interval.
struct ControllerOptions {
  std::optional<core::NetSettings> net;   // absent: from the environment
  std::optional<collect::Limits> limits;  // absent: the run's own for its mode
  std::chrono::milliseconds poll_interval{2000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{20'000};
};

// An account's archive opened read-only: the account folder and a connection of its own (2 s busy
// time-out). Belongs to the thread that asked for it.
struct ReadHandle {
  std::filesystem::path root;
  archive::Connection db;
};

// The controller's fields as one consistent copy, for the state route.
struct ControllerState {
  bool active = false;
  std::string phase;
  std::string message;
  std::string mode;
  std::vector<std::string> media_running;
  std::vector<std::string> media_queued;
  std::optional<std::string> qr;
  std::optional<std::string> account;
  std::string nickname;
  core::Json events;  // [{kind, message, time}]
  std::optional<std::string> task_account;
  std::optional<std::string> outcome;
  core::Json progress;  // TaskProgress::snapshot
  std::optional<std::string> output;
};

class Controller {
 public:
  // Creates `root` when missing, selects the remembered account (or the first with an archive),
  // reads its profile, creates or upgrades its archive and runs the start-up repairs on it under
  // its collection lock (skipped silently when another holder has it). A selected archive that
  // cannot be read or repaired (damaged, truncated) does not end construction: `message` says so
  // and what to do, and the user may switch to another. On a read-only account folder the repairs
  // are skipped and `message` says that the archive can be browsed but not collected into.
  explicit Controller(std::filesystem::path root, ControllerOptions options = {});
  // Asks a running task to stop and waits for its thread; closes a kept session.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // nickname: "我的空间", then the selected account's profile.json nickname when non-empty.
  void load_profile();
  // The notify callback of tasks: "progress" updates the progress only; "status" sets the
  // message; every kind but "progress" adds an event (the last 80 are kept). Thread-safe.
  void notify(const std::string& kind, const core::Json& value);
  // Selects a local archive. ValueError "无效的档案账号" unless 1 to 20 decimal digits,
  // "本机没有这个账号的档案" unless the data root holds its archive.
  void switch_account(const std::string& uin);
  // The read-only handle of `account` (the selected one when empty); absent when the account is
  // not 1 to 20 digits, there is none, or its folder has no archive.sqlite3 with its tables yet.
  std::optional<ReadHandle> read_archive(const std::string& account = "") const;
  // Starts a back-fill of unsaved slot `retry_id` of the selected account; false when a task is
  // active, shutdown began, no account is selected or no such unsaved slot exists.
  bool resume_media(const std::string& retry_id);
  // Starts a login and collection task; while a login runs, only changes its workers and mode;
  // once shutdown began, does nothing. On a read-only data root (or selected account folder, for
  // "update") no task starts: `phase` "error", `outcome` "failed" and `message` says why, before
  // anyone scans a QR code. `workers` 1..12, `mode` a mode, `intent` "update" or "add" (the
  // caller checks them).
  void start(int workers, const std::string& mode, const std::string& intent);

  // ---- What the local API and the window ask of it ----

  ControllerState state() const;
  bool active() const;
  std::optional<std::string> account() const;
  // The mode a start without one takes: the controller's while a task is active, else "collect".
  std::string default_mode() const;
  // The QR refresh: false unless a login is running; else the code is dropped and a new one asked.
  bool request_qr_refresh();
  // The stop command: stop set, phase "stopping", and the status that says what stops.
  void request_stop();
  // Photos only after a login: false while a task is active.
  bool upgrade();
  // Forgets the kept session and logs in again with the last settings: false while a task is
  // active.
  bool relogin();
  void set_output(const std::filesystem::path& index);
  // The window's closing handler: while a task runs, asks it to stop, says so and refuses.
  bool closing();
  // Shutdown: from now on nothing starts (start, upgrade, relogin and resume_media start no task);
  // waits for the task thread (stopping it first when `stop_task`), then closes the kept QQ
  // session. The process's end calls it with `stop_task` true after its server has stopped, so
  // that a start accepted while the close was under way cannot outlive the server.
  void shutdown(bool stop_task = true);
  // Blocks until the task thread (if any) has ended.
  void wait();

 private:
  struct Event {
    std::string kind;
    std::string message;
    std::string time;
  };

  void add_event(const std::string& kind, const std::string& message);  // lock held
  void collection_task(std::optional<std::string> expected);
  void backfill_task(std::string account, std::vector<std::string> ids);
  bool backfill_worker(const std::filesystem::path& folder, const std::string& id);
  void start_thread(std::function<void()> body);
  // The folder that keeps a collection for `expected` (null: a new account) from writing: the
  // data root, or the account's existing folder, when read-only; else absent.
  std::optional<std::filesystem::path> read_only_target(
      const std::optional<std::string>& expected) const;
  core::ClientOptions client_options() const;
  collect::TrialOptions trial_options(const std::string& mode, int workers) const;

  const std::filesystem::path root_;
  const ControllerOptions options_;

  mutable std::recursive_mutex lock_;
  core::Event stop_;                         // used without the lock
  core::Event refresh_qr_;                   // used without the lock
  read::TaskProgress progress_;              // GUARDED_BY(lock_)
  std::optional<std::string> task_account_;  // GUARDED_BY(lock_)
  std::optional<std::string> outcome_;       // GUARDED_BY(lock_)
  bool active_ = false;                      // GUARDED_BY(lock_)
  std::set<std::string> media_running_;      // GUARDED_BY(lock_)
  std::set<std::string> media_queued_;       // GUARDED_BY(lock_)
  int media_workers_ = 6;                    // GUARDED_BY(lock_)
  std::string phase_ = "ready";              // GUARDED_BY(lock_)
  std::string message_{kIdleMessage};        // GUARDED_BY(lock_)
  std::optional<std::string> qr_;            // GUARDED_BY(lock_)
  std::optional<std::string> output_;        // GUARDED_BY(lock_)
  std::deque<Event> events_;                 // GUARDED_BY(lock_)
  std::optional<std::string> account_;       // GUARDED_BY(lock_)
  std::string nickname_{kDefaultNickname};   // GUARDED_BY(lock_)
  std::string mode_ = "collect";             // GUARDED_BY(lock_)
  std::shared_ptr<protocol::QQSession> qq_;  // GUARDED_BY(lock_)
  bool closed_ = false;                      // GUARDED_BY(lock_): shutdown began
  std::string startup_problem_;              // GUARDED_BY(lock_): the message construction set

  std::mutex thread_mutex_;
  std::thread thread_;  // GUARDED_BY(thread_mutex_)
};

// The message for account `uin` whose archive `error` kept from being read: that it may be
// damaged, the reason (bounded), and what to do (velmora verify, or switch to another archive).
std::string unreadable_archive_message(const std::string& uin, const std::exception& error);

// "name of the failure's type" as users see it: the kind of our errors ("ValueError",
// "CollectionBusy", ...), "OSError" for file system failures, else the C++ type's short name.
std::string failure_type(const std::exception& error);

}  // namespace velmora::app
