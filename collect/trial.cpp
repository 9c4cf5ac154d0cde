#include "collect/trial.h"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>

#include "archive/locking.h"
#include "archive/photo_download.h"
#include "archive/sqlite.h"
#include "collect/deep_history.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "core/time.h"
#include "core/url.h"
#include "export/export_folders.h"
#include "export/exporting.h"
#include "media/image_check.h"
#include "media/parallel.h"
#include "media/parsing.h"
#include "media/photo_fetch.h"
#include "media/quality.h"
#include "protocol/endpoints.h"
#include "records/mood.h"

namespace velmora::collect {

using core::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kVisiblePages = 30;
// Must agree with the "num" that visible_phase sends: asking for fewer rows than this would make
// the first page look like the last one. With 30 pages of 30, at most 900 rows are read.
constexpr std::size_t kVisiblePageSize = 30;
// The latest second Python's datetime can show (9999-12-31T23:59:59Z).
constexpr std::int64_t kLastDisplayableSecond = 253402300799;

constexpr std::string_view kVisiblePrefix = "当前说说阶段：";
constexpr std::string_view kMobilePrefix = "移动端互动阶段：";
constexpr std::string_view kHistoryPrefix = "历史阶段：";
constexpr std::string_view kMissingList = "当前说说接口缺少列表，不能认定没有数据";
constexpr std::string_view kBadList = "说说列表格式异常";
constexpr std::string_view kVisibleCapped = "当前可见说说达到试跑 30 页上限，尚未完整遍历";
constexpr std::string_view kStoppedIssue = "用户停止或达到试跑预算，已导出已有成果";
constexpr std::string_view kNote =
    "历史来源不等于已确认删除；可能是当前列表遗漏或接口范围差异。年份窗是有限探测，不是完整历史覆盖"
    "。";

// Gives nullptr for a value that is not an object or lacks the key. A member holding JSON null
// still gives a pointer, so callers test is_null themselves. The pointer leads into `value` and
// lives no longer than it.
const Json* find(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A stored deep-scan state is unfinished unless its "complete" is true, as the scan reads it.
bool unfinished(const Json& state) {
  // Only a real boolean true counts as complete; a 1 or the text "true" leaves the state
  // unfinished.
  const Json& complete = core::member_or_null(state, "complete");
  return !(complete.is_boolean() && complete.get<bool>());
}

using core::all_digits;

// A positive integer written as decimal digits, when it fits.
std::optional<std::int64_t> positive_digits(const Json& value) {
  std::string text = core::text_of(value);
  if (!all_digits(text)) return std::nullopt;
  // For text of zeros only, find_first_not_of gives npos and min turns that into the full length,
  // so "000" becomes empty and is refused below, while "0042" becomes "42".
  text.erase(0, std::min(text.find_first_not_of('0'), text.size()));
  // Any 18-digit number fits in 64 bits, so stoll cannot overflow. Longer ones are refused,
  // including the 19-digit values that would still fit.
  if (text.empty() || text.size() > 18) return std::nullopt;
  return std::stoll(text);
}

// "total" of an empty mood page: the number 0 or the text "0".
bool is_zero_total(const Json* total) {
  // An absent total is not zero: a reply with neither list nor total must end as an error in
  // visible_phase, not as an empty account.
  if (total == nullptr) return false;
  if (total->is_number()) return total->get<double>() == 0;
  return total->is_string() && total->get_ref<const std::string&>() == "0";
}

std::string utc_date(std::int64_t seconds) {
  // floor rounds down to the start of the UTC day: 86399 is still 1970-01-01 and 86400 is
  // 1970-01-02. batch_label passes no time after the year 9999, so the text takes 10 characters
  // plus the terminator.
  const std::chrono::sys_days day{
      std::chrono::floor<std::chrono::days>(std::chrono::seconds(seconds))};
  const std::chrono::year_month_day date(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// The diagnostic of a failure: the type's dotted name and the frame it was raised in.
struct Diagnostic {
  // `frames` stays an empty list unless the exception is a core::Error with a known source file,
  // since other exceptions carry no location here.
  std::string type;
  Json frames = Json::array();
};

std::string demangled(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. When it fails, the
  // raw type name is used instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && name ? name.get() : type.name();
  // Turns std::runtime_error into std.runtime_error. The search resumes at the dot just written,
  // so nested names are converted from left to right.
  for (std::size_t at = text.find("::"); at != std::string::npos; at = text.find("::", at)) {
    text.replace(at, 2, ".");
  }
  return text;
}

// Accepts nullptr, which stands for something thrown that is not a std::exception and is reported
// as "unknown". For the rest, typeid on the dereferenced pointer gives the type actually thrown,
// not std::exception.
Diagnostic diagnose(const std::exception* error) {
  Diagnostic out;
  if (const auto* ours = dynamic_cast<const core::Error*>(error)) {
    out.type = ours->type_name();
    const core::SourceLocation& where = ours->where();
    if (*where.file_name() != '\0') {
      // Keeps only the last part of the path, so the directories of the build machine stay out of
      // the report.
      out.frames.push_back({{"file", std::filesystem::path(where.file_name()).filename().string()},
                            {"line", where.line()},
                            {"function", where.function_name()}});
    }
  } else if (error != nullptr) {
    out.type = demangled(typeid(*error));
  } else {
    out.type = "unknown";
  }
  return out;
}

// SQLite's primary result code for a write that found the disk (or the quota) full.
constexpr int kSqliteFull = 13;

constexpr std::string_view kDiskFull = "磁盘空间不足，无法写入 ";

// Whether a file write failed for want of space: the system's own text ends the message of
// core::write_atomically's failures.
bool out_of_space(const core::IOError& error) {
  const std::string_view text = error.what();
  return text.starts_with(kDiskFull) || text.ends_with(std::strerror(ENOSPC)) ||
         text.ends_with(std::strerror(EDQUOT));
}

// "磁盘空间不足，无法写入 {file}" when `error` is a write that found the disk full (`file` being
// the archive for the database's writes); absent for any other error.
std::optional<std::string> disk_full(const std::exception* error,
                                     const std::filesystem::path& archive_file) {
  if (const auto* database = dynamic_cast<const archive::DatabaseError*>(error)) {
    if ((database->code() & 0xff) == kSqliteFull)
      return std::string(kDiskFull) + archive_file.string();
  } else if (const auto* io = dynamic_cast<const core::IOError*>(error); io && out_of_space(*io)) {
    if (std::string_view(io->what()).starts_with(kDiskFull)) return std::string(io->what());
    return std::string(kDiskFull) + archive_file.parent_path().string();
  }
  return std::nullopt;
}

// The run's own files (its diagnostic beside the archive, its report in the export) are kept
// durably and never left half written.
void write_text(const std::filesystem::path& file, const std::string& text) {
  try {
    core::write_atomically(file, text, core::Durability::kDurable);
  } catch (const core::IOError& error) {
    if (out_of_space(error)) throw core::DiskFull(std::string(kDiskFull) + file.string());
    throw core::IOError("could not write " + file.filename().string());
  }
}

}  // namespace

Limits Limits::deep() {
  Limits limits;
  // 90 minutes for the phases and 100 for the photos. Both are counted from the same start, so
  // photos still have ten minutes when the phases run out of time.
  limits.time_budget = std::chrono::milliseconds(5'400'000);
  limits.media_time_budget = std::chrono::milliseconds(6'000'000);
  limits.request_budget = 3600;
  limits.media_limit = 3000;
  return limits;
}

// "collect" sets no flag and is the default kind of run; a name outside the four is refused, not
// treated as the default.
TrialOptions options_for_mode(std::string_view mode, int media_workers) {
  TrialOptions options;
  options.media_workers = media_workers;
  if (mode == "media") {
    options.media_only = true;
  } else if (mode == "deep") {
    options.deep = true;
  } else if (mode == "backup") {
    options.backup_only = true;
  } else if (mode != "collect") {
    throw core::ValueError("Unknown collection mode");
  }
  return options;
}

std::string_view mode_name(const TrialOptions& options) {
  // The order matters when several flags are set: media_only wins over deep, and deep over
  // backup_only, which is also how protected_section decides.
  if (options.media_only) return "media";
  if (options.deep) return "deep";
  if (options.backup_only) return "backup";
  return "collect";
}

// These three kinds of failure become an issue in the report and the run goes on with its next
// phase. Everything else, a core::Stopped from the request callback for instance, passes through
// to execute and ends the phases.
void run_phase(RunSteps& run, std::string_view prefix, const std::function<void()>& phase) {
  try {
    phase();
  } catch (const core::ProtocolError& e) {
    run.issues.push_back(std::string(prefix) + e.what());
  } catch (const core::HttpClientError& e) {
    run.issues.push_back(std::string(prefix) + std::string(e.kind()));
  } catch (const core::ValueError& e) {
    run.issues.push_back(std::string(prefix) + std::string(e.kind()));
  }
}

void visible_phase(RunSteps& run) {
  run.notify("progress", {{"stage", "visible"}});
  run.notify("status", "登录成功，正在备份当前可见说说…");
  std::int64_t position = 0;
  for (int page = 0; page < kVisiblePages; ++page) {
    const core::Params params = {
        {"uin", run.uin},    {"g_tk", std::to_string(run.token)}, {"ftype", "0"},
        {"sort", "0"},       {"pos", std::to_string(position)},   {"num", "30"},
        {"replynum", "10"},  {"callback", "_preloadCallback"},    {"code_version", "1"},
        {"format", "jsonp"}, {"need_private_comment", "1"}};
    const Json reply = run.request(protocol::MOODS, params);
    const Json* list = find(reply, "msglist");
    const Json* total = find(reply, "total");
    Json rows = Json::array();
    if (list == nullptr || list->is_null()) {
      if (!is_zero_total(total)) throw core::ProtocolError(std::string(kMissingList));
    } else if (!list->is_array()) {
      throw core::ProtocolError(std::string(kBadList));
    } else {
      rows = *list;
    }

    Json progress = {{"stage", "visible"},
                     {"done", position + static_cast<std::int64_t>(rows.size())}};
    if (total != nullptr) {
      if (const auto count = positive_digits(*total)) progress["total"] = *count;
    }
    run.notify("progress", progress);

    Json records = Json::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Json& row = rows[i];
      std::optional<Json> record;
      if (const auto kind = unreadable([&] { record = records::mood_record(row); })) {
        // Numbered through the whole list, as the page's "pos" counts.
        run.skip_item(unreadable_line(
            "当前说说", "第 " + std::to_string(position + static_cast<std::int64_t>(i) + 1) + " 条",
            item_id(row, {"tid"}), *kind));
      }
      if (!record) continue;
      run.visible_ids.insert(core::text_of((*record)["source_id"]));
      records.push_back(std::move(*record));
    }
    run.save(records, {{"phase", "visible"}, {"pos", position}});

    if (rows.size() < kVisiblePageSize) return;
    position += static_cast<std::int64_t>(rows.size());
  }
  run.issues.emplace_back(kVisibleCapped);
}

// Describes a batch by its publishing dates if at least one record has them; only otherwise does
// it fall back to the earliest interaction time, which the text marks as not being the publishing
// time.
std::string batch_label(const Json& records) {
  std::vector<std::string> published;
  for (const Json& record : records) {
    const Json* value = find(record, "published_at");
    if (value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()) {
      published.push_back(value->get<std::string>());
    }
  }
  if (!published.empty()) {
    // The times are compared as text, which matches time order only while they share one
    // year-first format. The list is not empty here, so both iterators can be dereferenced.
    const auto [low, high] = std::minmax_element(published.begin(), published.end());
    return "最近一批发帖时间：" + core::cut(*low, 10) + " 至 " + core::cut(*high, 10);
  }
  std::optional<std::int64_t> earliest;
  for (const Json& record : records) {
    const Json* value = find(record, "interaction_time");
    if (value == nullptr) continue;
    const auto seconds = positive_digits(*value);
    // Times after the year 9999 have no date to show.
    if (!seconds || *seconds > kLastDisplayableSecond) continue;
    // positive_digits refuses 0, so an unset time of zero cannot win as 1970-01-01.
    if (!earliest || *seconds < *earliest) earliest = seconds;
  }
  if (earliest) return "最近一批互动时间：" + utc_date(*earliest) + "（不是发帖时间，UTC）";
  return "最近一批时间未知或无新增记录";
}

// Ends photo work by throwing core::Stopped. It is called before a photo starts, before each
// fetch, on every received block and as the checkpoint of media::download, so a stop takes effect
// in the middle of a photo too. A null `stop` leaves only the time budget.
void media_guard(const MediaContext& context) {
  if (context.stop != nullptr && context.stop->is_set()) throw core::Stopped("stop requested");
  if (Clock::now() - context.start > context.media_time_budget) {
    throw core::Stopped("media time budget used up");
  }
}

std::string media_fetch(const MediaContext& context, const std::string& url,
                        core::HttpClient& client) {
  media_guard(context);
  std::string target = url;
  if (core::split_url(url).scheme == "http" && url.size() >= 5) target = "https:" + url.substr(5);
  // Runs have always refused a port that is no number like any other origin: the slot's failure
  // reason then says "unsupported_media_origin" rather than a bare "ValueError".
  media::check_origin(target, media::BadPort::Unsupported);

  core::RequestOptions request;
  request.headers = {
      {"User-Agent", context.user_agent},
      {"Referer", "https://" + std::string(protocol::WEB_HOST) + "/" + context.uin + "/"}};
  // The body of any other answer than 200 is never read: the next attempt follows at once.
  request.body_of_200_only = true;
  std::string body;
  // A host that trickles its body never fills a block, and each byte resets the read time-out:
  // the guard is asked during the transfer as well, at least once a second.
  request.abort_check = [&context] { media_guard(context); };
  request.on_block = [&](std::string_view block) {
    media_guard(context);
    if (block.size() > media::kMaxMediaBytes - body.size()) {
      throw core::ValueError("media_too_large");
    }
    body.append(block);
  };
  int last_status = 0;  // the answer to the cookies, which the failure reasons show
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The photo hosts usually answer without cookies; the login's cookies are the fallback.
    if (attempt == 0) {
      client.clear_cookies();
    } else {
      client.add_cookies(context.cookies);
    }
    body.clear();
    int status = 0;
    try {
      status = client.get(target, request).status;
    } catch (const core::HttpStatusError& e) {
      status = e.status();
    }
    if (status == 200) return body;
    last_status = status;
  }
  throw media::MediaHttpError(last_status);
}

namespace {

// One call of run_trial after the lock is held: the run state and its steps.
class Run {
 public:
  // Copies the root and the limits but keeps references to the session, stop event, notify and
  // options, which must all outlive the Run.
  Run(protocol::QQSession& qq, const std::filesystem::path& root, core::Event& stop,
      const Notify& notify, const TrialOptions& options, const Limits& limits)
      : qq_(qq), root_(root), stop_(stop), notify_(notify), options_(options), limits_(limits) {}

  TrialResult execute();

 private:
  void note(const std::string& kind, const Json& value) const {
    if (notify_) notify_(kind, value);
  }
  void guard() const;
  Json request(std::string_view url, const core::Params& params);
  void save(const Json& records, const Json& cursor);
  void enqueue_media();
  void media_progress(std::int64_t done, std::int64_t total, std::int64_t saved,
                      std::int64_t failed) const;
  bool worker(const std::string& id) const;
  void protected_section();
  void failed(const std::exception* error);
  TrialResult finish();
  TrialResult finish_steps();
  // trial-report.json's object, from the export's manifest and the photo counts of the run.
  Json run_report(const Json& manifest, const media::MediaCounts& counts);
  std::filesystem::path archive_file() const { return steps_.account / archive::kArchiveFile; }
  std::int64_t post_count();
  std::int64_t unreadable_candidate_lists();

  protocol::QQSession& qq_;
  const std::filesystem::path root_;
  core::Event& stop_;
  const Notify& notify_;
  const TrialOptions& options_;
  const Limits limits_;

  std::unique_ptr<archive::Archive> archive_;
  std::optional<Json> deep_state_;
  // Cards already counted when an unfinished deep scan is resumed; finish subtracts them so that
  // the report shows this run's share.
  std::int64_t deep_baseline_ = 0;
  std::string job_;
  Clock::time_point start_;
  RunSteps steps_;
  // Read by the photo workers; fixed before the pipeline starts.
  MediaContext media_;
  core::ClientOptions photo_client_;
  // False until finish. Before that, photo progress goes out only as "media" messages, so it does
  // not replace the "progress" of the phase being run.
  bool media_stage_ = false;
  // Becomes "paused" on core::Stopped and "failed" on other exceptions from the phases; finish
  // stores it with the job and in the report.
  std::string final_state_ = "completed";
  // Last, so that its threads are gone before anything they read.
  std::unique_ptr<media::MediaPipeline> pipeline_;
};

void Run::guard() const {
  if (stop_.is_set() || Clock::now() - start_ > limits_.time_budget) {
    throw core::Stopped("stop requested or time budget used up");
  }
}

Json Run::request(std::string_view url, const core::Params& params) {
  guard();
  if (steps_.requests >= limits_.request_budget) throw core::Stopped("request budget used up");
  if (stop_.wait_for(limits_.pacing)) throw core::Stopped("stop requested");
  ++steps_.requests;  // before the fetch: a failed fetch counts too
  // The guard holds during the transfer too: a host that trickles its page cannot keep a stopped
  // run, or one out of time, alive.
  return qq_.data(url, params, [this] { guard(); });
}

std::int64_t Run::post_count() {
  return archive_->db.row("SELECT COUNT(*) AS n FROM posts")->at("n").get<std::int64_t>();
}

void Run::save(const Json& records, const Json& cursor) {
  Json batch = Json::array();
  for (const Json& record : records) {
    if (!record.is_null()) batch.push_back(record);
  }
  // Ingesting comes first because enqueue_media reads the media table and would otherwise miss the
  // photos of this batch.
  archive_->ingest(batch, job_, cursor);
  enqueue_media();
  note("batch", batch_label(batch));
  note("status", "已保存 " + std::to_string(post_count()) + " 条说说；本轮请求 " +
                     std::to_string(steps_.requests) + " 次");
}

// Scans the whole media table each time, not only the latest batch, so photos left open by earlier
// runs are picked up and an id may be handed to the pipeline more than once.
void Run::enqueue_media() {
  std::vector<std::string> ids;
  const Json rows =
      archive_->db.rows("SELECT id, candidates, state, quality_checked FROM media ORDER BY rowid");
  for (const Json& row : rows) {
    try {
      const std::string& candidates = row.at("candidates").get_ref<const std::string&>();
      if (media::photo_candidates(core::parse_json(candidates)) &&
          media::needs_quality_check(row)) {
        ids.push_back(row.at("id").get<std::string>());
      }
    } catch (const core::ValueError&) {
      // A candidate list that cannot be read holds no photo URL to fetch.
    } catch (const core::TypeError&) {
    }
  }
  pipeline_->enqueue(ids);
}

// Photo slots whose stored candidate list cannot be read (not JSON, not a list, a URL that cannot
// be split): the export shows them as no photo at all, so the report names their number.
std::int64_t Run::unreadable_candidate_lists() {
  std::int64_t count = 0;
  archive::Statement rows = archive_->db.prepare("SELECT candidates FROM media");
  while (rows.step()) {
    try {
      // Called only to see whether it throws; the result is not needed.
      media::photo_candidates(core::parse_json(rows.text(0)));
    } catch (const core::Error&) {
      ++count;
    }
  }
  return count;
}

// The pipeline's `done` counts interrupted photos too (a stop, a full disk), whose slots stay
// pending: the lines count only photos that ended, saved or failed, and name the interrupted.
void Run::media_progress(std::int64_t done, std::int64_t total, std::int64_t saved,
                         std::int64_t failed) const {
  const std::int64_t ended = saved + failed;
  const std::int64_t interrupted = done - ended;
  if (media_stage_) note("progress", {{"stage", "media"}, {"done", ended}, {"total", total}});
  note("media", "图片 " + std::to_string(ended) + "/" + std::to_string(total) + "：本地可用 " +
                    std::to_string(saved) + "，失败 " + std::to_string(failed) +
                    (interrupted > 0 ? "，中断 " + std::to_string(interrupted) : "") + "（" +
                    std::to_string(options_.media_workers) + " 路并发）");
}

// Runs on a pipeline thread: its own connection and client, only shared read-only state.
bool Run::worker(const std::string& id) const {
  media_guard(media_);
  archive::Archive archive(steps_.account);
  core::HttpClient client(photo_client_);
  const Clock::time_point photo_start = Clock::now();
  const media::Transport transport = [&](const std::string& url) {
    if (Clock::now() - photo_start > limits_.photo_time_budget) {
      throw core::IOError("photo_time_budget");
    }
    try {
      return media_fetch(media_, url, client);
    } catch (const core::HttpClientError&) {
      throw core::IOError("media_network_error");
    }
  };
  // A large picture takes a while to check: a stop or the media time budget ends that too.
  const media::Checkpoint checkpoint = [this] { media_guard(media_); };
  return archive::download(archive, id, transport, checkpoint).has_value();
}

void Run::protected_section() {
  guard();
  // Before any phase, so that photos left open by earlier runs start downloading while posts are
  // collected. In media-only mode this is the only queueing.
  enqueue_media();
  if (!options_.media_only) {
    // A deep scan left unfinished goes straight on.
    const bool resuming = options_.deep && deep_state_ && unfinished(*deep_state_);
    if (!resuming) {
      run_phase(steps_, kVisiblePrefix, [&] { visible_phase(steps_); });
      run_phase(steps_, kMobilePrefix, [&] { mobile_phase(steps_); });
    }
    if (options_.deep) {
      note("progress", {{"stage", "deep"}});
      // Not wrapped in run_phase: a protocol or network error that leaves the scan marks the whole
      // run as failed instead of adding an issue and going on.
      options_.deep_scan.scan(*archive_, qq_, steps_.request, steps_.save, steps_.notify, job_);
    } else if (!options_.backup_only) {
      run_phase(steps_, kHistoryPrefix, [&] { history_phase(steps_); });
    }
  }
  note("status", "正在保存已发现的图片；失败位置将保留在导出中…");
  note("status", options_.media_only ? "正在补全高清图片…" : "文字采集结束，正在等待并发图片下载…");
}

void Run::failed(const std::exception* error) {
  final_state_ = "failed";
  const Diagnostic diagnostic = diagnose(error);
  const Json report = {{"exception", diagnostic.type}, {"frames", diagnostic.frames}};
  bool saved = true;
  try {
    write_text(steps_.account / "last-error.json", core::dump_pretty(report));
  } catch (const std::exception&) {
    // The run still reports its failure and exports; only the diagnostic is lost, and the issue
    // says so rather than point to a file that is not there.
    saved = false;
  }
  const auto* protocol = dynamic_cast<const core::ProtocolError*>(error);
  std::string issue = protocol != nullptr ? std::string(protocol->what())
                      : saved
                          ? "处理异常：" + diagnostic.type + "；定位信息已保存到 last-error.json"
                          : "处理异常：" + diagnostic.type + "；定位信息未能写入 last-error.json";
  if (const std::optional<std::string> full = disk_full(error, archive_file())) {
    issue = *full + "；" + issue;
  }
  steps_.issues.push_back(issue);
  note("error", issue);
  stop_.set();  // the finish then cancels the photos not yet started
}

TrialResult Run::finish() {
  try {
    return finish_steps();
  } catch (const archive::DatabaseError& error) {
    // A full disk is said as such, with the file: the archive itself keeps what it stored.
    if (const std::optional<std::string> full = disk_full(&error, archive_file())) {
      throw core::DiskFull(*full);
    }
    throw;
  }
}

Json Run::run_report(const Json& manifest, const media::MediaCounts& counts) {
  const std::int64_t exported_photos =
      manifest.at("media").get<std::int64_t>() - manifest.at("missing_media").get<std::int64_t>();

  std::int64_t raw_cards = steps_.raw_cards;
  Json deep_scan = Json::object();
  if (options_.deep) {
    const std::optional<Json> state = options_.deep_scan.load_state(*archive_);
    raw_cards = (state ? state->value("raw_cards", std::int64_t{0}) : 0) - deep_baseline_;
    if (state) {
      for (const auto& [key, value] : state->items()) {
        if (key != "tasks") deep_scan[key] = value;
      }
    }
  }
  Json report = {{"job", job_},
                 {"state", final_state_},
                 {"requests", steps_.requests},
                 {"raw_history_cards", raw_cards},
                 {"current_visible_this_run", steps_.visible_ids.size()},
                 {"mode", std::string(mode_name(options_))},
                 {"issues", steps_.issues},
                 {"exported_posts", post_count()},
                 {"exported_photos", exported_photos},
                 {"media_concurrency", options_.media_workers},
                 {"media_saved_this_run", counts.saved},
                 {"media_failed_this_run", counts.failed},
                 {"note", std::string(kNote)}};
  if (options_.deep) report["deep_scan"] = deep_scan;
  return report;
}

TrialResult Run::finish_steps() {
  media_stage_ = true;
  note("progress", {{"stage", "media"}});
  note("status", stop_.is_set() ? "正在停止并收尾图片任务…" : "正在等待图片任务收尾…");
  const media::MediaCounts counts =
      pipeline_->finish(stop_.is_set() ? media::Cancel::Yes : media::Cancel::No);
  if (counts.interrupted > 0) {
    steps_.issues.push_back("图片队列有 " + std::to_string(counts.interrupted) +
                            " 项中断或尚未处理，已保留待补全状态");
  }
  if (archive_->db.row("SELECT 1 AS x FROM media WHERE state != 'saved' LIMIT 1")) {
    steps_.issues.push_back("仍有未保存媒体，参见 report.json；本轮最多调度 " +
                            std::to_string(limits_.media_limit) + " 张");
  }
  if (const std::int64_t unreadable = unreadable_candidate_lists(); unreadable > 0) {
    steps_.issues.push_back(std::to_string(unreadable) +
                            " 个图片位置的候选地址无法读取，导出中按无可用图片处理");
  }
  archive_->transition(job_, final_state_);

  const std::filesystem::path folder =
      root_ / "exports" /
      (steps_.uin + "-" + core::format_local_now("%Y%m%d-%H%M%S") + "-" + job_.substr(0, 6));
  note("progress", {{"stage", "export"}});
  // The report goes into the export before it takes its final name, so that a run killed while
  // writing it leaves a staging folder the next export removes, never a stray temporary beside a
  // finished export.
  Json report;
  const std::filesystem::path exported = exporting::export_archive(
      *archive_, folder, [this](const std::string& message) { note("status", message); },
      [&](const std::filesystem::path& staging) {
        report = run_report(core::parse_json(core::read_file(staging / "manifest.json")), counts);
        write_text(staging / "trial-report.json", core::dump_pretty(report));
        exporting::write_marker(staging, steps_.uin);
      });
  archive_->close();
  return {exported / "index.html", std::move(report)};
}

TrialResult Run::execute() {
  archive_ = std::make_unique<archive::Archive>(root_ / *qq_.uin());
  // What a run killed in the middle of a write left there; this run holds the collection lock.
  core::remove_temporaries(archive_->root);
  core::remove_temporaries(archive_->root / "evidence" / "deep");
  if (options_.deep) {
    deep_state_ = options_.deep_scan.load_state(*archive_);
    if (deep_state_ && unfinished(*deep_state_)) {
      const Json& raw_cards = core::member_or_null(*deep_state_, "raw_cards");
      if (!raw_cards.is_null() && !raw_cards.is_number_integer()) {
        throw core::TypeError("deep scan state: \"raw_cards\" is not an integer");
      }
      deep_baseline_ = raw_cards.is_null() ? 0 : raw_cards.get<std::int64_t>();
    }
  }
  archive_->recover_jobs();
  job_ = archive_->create_job("online-trial");
  archive_->transition(job_, "running");

  start_ = Clock::now();
  steps_.uin = *qq_.uin();
  steps_.token = qq_.token().value_or(0);
  steps_.job = job_;
  steps_.account = archive_->root;
  steps_.request = [this](std::string_view url, const core::Params& params) {
    return request(url, params);
  };
  steps_.save = [this](const Json& records, const Json& cursor) { save(records, cursor); };
  steps_.notify = [this](const std::string& kind, const Json& value) {
    // The deep scan names its unreadable cards through this step: they are run issues.
    if (kind == "skipped" && value.is_string()) {
      steps_.skip_item(value.get<std::string>());
    } else {
      note(kind, value);
    }
  };

  media_.stop = &stop_;
  media_.start = start_;
  media_.media_time_budget = limits_.media_time_budget;
  media_.cookies = qq_.session().cookies();
  media_.user_agent = qq_.session().header("User-Agent").value_or("Velmora");
  media_.uin = steps_.uin;
  photo_client_.net = options_.net ? *options_.net : core::NetSettings::from_environment();
  photo_client_.connect_timeout = limits_.photo_connect_timeout;
  photo_client_.read_timeout = limits_.photo_read_timeout;

  pipeline_ = std::make_unique<media::MediaPipeline>(
      [this](const std::string& id) { return worker(id); },
      [this](std::int64_t done, std::int64_t total, std::int64_t saved, std::int64_t failed) {
        media_progress(done, total, saved, failed);
      },
      options_.media_workers, limits_.media_limit);

  try {
    protected_section();
  } catch (const core::Stopped&) {
    final_state_ = "paused";
    steps_.issues.emplace_back(kStoppedIssue);
  } catch (const std::exception& e) {
    failed(&e);
  } catch (...) {
    failed(nullptr);
  }
  return finish();
}

}  // namespace

TrialResult run_trial(protocol::QQSession& qq, const std::filesystem::path& root, core::Event& stop,
                      const Notify& notify, const TrialOptions& options) {
  // Checked before the lock because the account's folder name, and so the lock's path, comes from
  // this value.
  if (!qq.uin() || qq.uin()->empty()) throw core::ValueError("The QQ session is not logged in");
  TrialOptions effective = options;
  if (effective.deep && (!effective.deep_scan.load_state || !effective.deep_scan.scan)) {
    // Replaces both functions even if just one is missing, so that loading and scanning always
    // come from the same source. The caller's options stay unchanged, as this is a copy.
    effective.deep_scan = deep_scan_hook();
  }
  // Limits given by the caller win over the defaults of either mode.
  const Limits limits = options.limits.value_or(options.deep ? Limits::deep() : Limits::normal());
  return archive::collection_lock(root / *qq.uin(), [&] {
    // The Run is local to the callback, so its archive and photo threads are gone before the lock
    // is released.
    Run run(qq, root, stop, notify, effective, limits);
    return run.execute();
  });
}

}  // namespace velmora::collect
