// `velmora collect`: a whole collection in a terminal, for a machine without a window: the QR code
// drawn with text blocks, the login polled, the run with progress lines on standard error, and the
// export path and run report on standard output.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "read/progress.h"

namespace velmora::app {

// How long the terminal's QR login waits for a scan and its confirmation before it gives up.
inline constexpr std::chrono::seconds kLoginTimeout{300};

struct CollectCommand {
  std::filesystem::path root;  // the data root
  std::string mode = "collect";
  int workers = 6;
  bool add = false;  // any QQ account may sign in, not only the selected one
  std::chrono::seconds login_timeout = kLoginTimeout;  // `--login-timeout`, for tests
};

// The run's notifications as lines on a terminal: one line per change of stage or count from the
// progress model the window shows, and the status texts. A status that only counts on from the
// last one ("正在导出照片 7/40000…") is shown at most once a second, and the last of such a series
// always, so a long photo export does not flood the terminal. Thread-safe.
class ProgressLines {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProgressLines(std::ostream& err, Clock clock = {});
  ~ProgressLines();  // shows a held-back status
  ProgressLines(const ProgressLines&) = delete;
  ProgressLines& operator=(const ProgressLines&) = delete;

  void operator()(const std::string& kind, const core::Json& value);

 private:
  void show(const std::string& line);
  void flush_held();

  std::mutex mutex_;  // notifications come from the run's and the pipeline's threads
  std::ostream& err_;
  Clock clock_;
  read::TaskProgress progress_;
  std::string last_progress_;
  std::string last_status_;  // the last status shown
  std::chrono::steady_clock::time_point shown_at_{};
  std::optional<std::string> held_;  // a counting status not shown yet
};

// Runs the command; gives the process's exit status. Before any QR code is drawn it checks that
// the run could write: archive::ReadOnlyFolder for a read-only data root or account folder,
// CollectionBusy while another run holds the selected account, archive::DatabaseError (with what
// to do) when its archive cannot be read or repaired. A login that nobody confirms within
// `login_timeout` ends with core::Stopped. The first SIGINT or SIGTERM asks the run to stop (it
// winds up and exports), a second one ends the process at once.
int run_collect(const CollectCommand& command, std::ostream& out, std::ostream& err);

}  // namespace velmora::app
