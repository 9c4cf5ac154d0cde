/*
 * Registers the subcommands that each run one decoder, record builder, reader or media function on
 * standard input, a photo file or an account folder, and write the result to standard output.
 * Registering runs none of that work: parsing a subcommand hands a closure to set_action, and the
 * work happens when that closure is called. Options are parsed into storage that the closures
 * share, so an action sees the values as parsing left them. Results go out as one JSON line
 * through print(), except for dump, which writes its text itself. Actions return 0, and a failure
 * leaves them as an exception.
 */
#include "app/inspect.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "archive/sqlite.h"
#include "archive/storage.h"
#include "collect/deep_history.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json5.h"
#include "core/text.h"
#include "core/time.h"
#include "media/image_check.h"
#include "media/parsing.h"
#include "media/quality.h"
#include "media/thumbnails.h"
#include "protocol/decode.h"
#include "read/pages.h"
#include "read/richtext.h"
#include "read/stored_listings.h"
#include "read/timeline.h"
#include "records/activities.h"
#include "records/history.h"
#include "records/mobile.h"
#include "records/mood.h"
#include "records/social.h"

namespace velmora::app {
namespace {

using core::Json;

// Reads to the end of input with spaces and newlines kept, since the buffer iterators hand over
// raw characters. Empty input gives an empty string. The stream is used up afterwards, so an
// action calls this once.
std::string read_stdin() {
  std::cin >> std::noskipws;
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Returns 0 so that an action can end with `return print(...)` and give its exit value in the same
// statement.
int print(const Json& value) {
  std::cout << core::dump_line(value) << '\n';
  return 0;
}

Json string_list(const std::vector<std::string>& values) {
  return Json(values);
}

// The photo URL rules applied to one candidate list.
Json photo_url_report(const Json& values) {
  // One entry per input value, with null where http_url() refuses it, so positions match the
  // input: if the second of three is refused, the list is [url, null, url].
  Json accepted = Json::array();
  for (const Json& value : core::as_list(values)) {
    const auto url = media::http_url(value);
    accepted.push_back(url ? Json(*url) : Json());
  }
  // The other members are worked out from the raw input, not from the accepted list, so each shows
  // its own rule on the same values.
  return Json{{"http_url", std::move(accepted)},
              {"photo_candidates", media::photo_candidates(values)},
              {"candidates", string_list(media::candidates(values))},
              {"attempts", string_list(media::attempts(values))},
              {"fingerprint", media::fingerprint(values)}};
}

// One ingest per line of standard input; gives the number of posts afterwards.
int ingest_lines(const std::string& account_dir) {
  // One archive stays open for the whole input, and each line is a separate ingest. If a line
  // fails to parse, the lines before it have already been ingested and no count is printed.
  archive::Archive archive(account_dir);
  std::string line;
  while (std::getline(std::cin, line)) {
    // A blank line, such as an extra newline at the end, holds no batch and must not reach the
    // JSON parser.
    if (core::strip(line).empty()) continue;
    archive.ingest(core::parse_json(line));
  }
  // An aggregate without GROUP BY gives exactly one row even for an empty table, so there is a row
  // to read. The count covers the whole table, including posts stored before this run.
  return print(archive.db.row("SELECT count(*) AS n FROM posts")->at("n"));
}

// The thumbnail of a saved photo, made as the photo route makes it, with its pixel size.
int make_thumbnail(const std::string& source, const std::string& directory) {
  // The whole file is read because the hash given to thumbnail() is taken over its content, not
  // its path.
  const std::string bytes = core::read_file(source);
  const std::filesystem::path made = media::thumbnail(source, core::sha256_hex(bytes), directory);
  // Measured from the finished thumbnail read back from disk, so the printed size is not that of
  // the source photo.
  const auto [width, height] = media::image_size(core::read_file(made));
  return print(Json{{"path", made.string()}, {"width", width}, {"height", height}});
}

// Pages up to the view's largest (the state route's 100, with room) take the short way.
constexpr std::int64_t kShortPageLimit = 1000;

// The options write straight into `query`, so one that is not given leaves the default of
// read::TimelineQuery in place.
struct TimelineFlags {
  std::string account_dir;
  read::TimelineQuery query;
};

// read::read_timeline() of the folder, the short way where the stored listings can be trusted:
// only what orders and filters the listing is decoded for every post, and the printed posts in
// full. A page larger than the view's reads the archive as read_timeline() does.
Json timeline_page(const TimelineFlags& flags) {
  const read::TimelineQuery& query = flags.query;
  // The limit itself still goes the short way: 1000 continues below, 1001 returns here before a
  // connection is opened.
  if (query.limit > kShortPageLimit) return read::read_timeline(flags.account_dir, query);
  archive::Connection db(std::filesystem::path(flags.account_dir) / archive::kArchiveFile,
                         archive::Access::ReadOnly, std::chrono::milliseconds(2000));
  // Held until the function returns, so the order, the entries and their details are read from one
  // state of the archive even if another process writes meanwhile. It is declared after `db` and
  // therefore ends before the connection closes.
  archive::ReadTransaction read(db);
  std::optional<read::StoredOrder> order = read::stored_order(db);
  // Without a usable stored order the page is built from the posts themselves, on the same
  // connection and inside the same transaction.
  if (!order) return read::timeline(db, query);
  read::PageFilter filter(query, read::UnknownYear::kSelectsNothing);
  // The filter reads an entry's category, time, year and number of media items, and keeps a
  // reference to the last year it saw: one entry stands for each run of keys of one year, and
  // stays (with its year) while later runs get theirs.
  std::deque<read::TimelineEntry> probes;
  // Ids of the posts on the requested page only, in listing order; the other keys are counted by
  // the filter but not loaded.
  std::vector<std::string> shown;
  for (const read::OrderKey& key : order->keys) {
    // For keys of 2021, 2021 and 2020 the second reuses the first probe and the third adds
    // another. A deque leaves references to its elements valid when it grows at the back; a vector
    // could move them and break the reference the filter keeps.
    if (probes.empty() || probes.back().year != key.year) probes.emplace_back().year = key.year;
    read::TimelineEntry& probe = probes.back();
    probe.category = key.category;
    probe.timed = key.timed;
    // Only the number of items matters here, so the elements stay blank. Resizing also shrinks: a
    // key with 0 items after one with 3 must not inherit the 3.
    probe.media.resize(key.media);
    // The loop does not stop once the page is full, because the total and the years are read from
    // the filter after it and depend on all keys having passed through.
    const bool take = filter.take(probe, key.content);
    if (take) shown.push_back(key.id);
  }
  Json posts = Json::array();
  read::DetailReader details(db);
  // Full entries are loaded for the chosen ids alone, and each must get its details before it is
  // turned into JSON.
  for (read::TimelineEntry& entry : read::stored_entries(db, shown)) {
    details.add(entry);
    posts.push_back(entry.to_json());
  }
  Json page = core::object_with_room(4);
  page["posts"] = std::move(posts);
  page["total"] = filter.total();
  page["years"] = filter.years();
  // These counts come with the stored order and not from the filter. They can be moved out because
  // `order` is not used again.
  page["category_counts"] = std::move(order->category_counts);
  return page;
}

int print_timeline(const TimelineFlags& flags) {
  return print(timeline_page(flags));
}

// An empty `now` means that no moment was given. It is kept as text because its meaning depends on
// whether it carries an offset, which print_plan() settles.
struct PlanFlags {
  std::string now;  // ISO 8601; a time without offset is read in the plan's zone
  int target_year = collect::kDefaultTargetYear;
  std::int64_t max_offset = collect::kDefaultMaxOffset;
};

// The deep history plan for the moment the flags name (default: now).
int print_plan(const PlanFlags& flags) {
  // Stays empty without --now, which leaves the choice of the moment to collect::plan().
  std::optional<core::Micros> now;
  if (!flags.now.empty()) {
    const std::optional<core::IsoTime> parsed = core::parse_iso(flags.now);
    if (!parsed) throw core::ValueError("--now is not an ISO 8601 time");
    // A time with an offset already names one instant and is used as it is.
    if (parsed->instant()) {
      now = *parsed->instant();
    } else {
      // Splits the local time into date and clock for the zone conversion: 2024-05-01T08:30:15.25
      // becomes that date, 08:30:15 and a quarter second. Flooring keeps the clock from going
      // negative before 1970: 1969-12-31T23:00 is day -1 at 23:00, where rounding toward zero
      // would give day 0 and minus one hour.
      const auto day = std::chrono::floor<std::chrono::days>(parsed->local);
      const std::chrono::year_month_day date(day);
      const std::chrono::hh_mm_ss clock(parsed->local - day);
      // The conversion takes whole seconds, so the fraction is added afterwards or it would be
      // lost. The example above ends as 2024-05-01T00:30:15.25 UTC.
      now = core::shanghai_to_utc(
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count())) +
            clock.subseconds();
    }
  }
  return print(collect::plan(flags.target_year, flags.max_offset, now));
}

// An indent of -1 stands for "not given": the option accepts 0 to 16, so the user cannot enter it,
// and 0 remains a real choice.
struct DumpFlags {
  bool ascii = false;
  bool sort_keys = false;
  int indent = -1;
};

}  // namespace

// Callbacks run during parsing, after this function has returned, so each captures its own copy of
// `set_action`; a reference to the parameter would dangle.
void add_inspect_commands(CLI::App& inspect, std::function<void(std::function<int()>)> set_action) {
  inspect.add_subcommand("decode", "Decode a service reply (JSON or JSONP) from standard input")
      ->callback([set_action] {
        // Replies are sanitised before decoding, as are the other markup and text inputs; the
        // commands that read JSON or JSON5 give the parser the input unchanged.
        set_action(
            [] { return print(protocol::decode_response(core::sanitize_utf8(read_stdin()))); });
      });

  inspect.add_subcommand("json5", "Read a JSON5 text from standard input and print its value")
      ->callback(
          [set_action] { set_action([] { return print(core::parse_json5(read_stdin())); }); });

  inspect.add_subcommand("photo-url", "Apply the photo URL rules to a JSON list of URL texts")
      ->callback([set_action] {
        set_action([] { return print(photo_url_report(core::parse_json(read_stdin()))); });
      });

  inspect.add_subcommand("images-from-html", "Collect photo candidate lists from img tags")
      ->callback([set_action] {
        set_action(
            [] { return print(media::images_from_html(core::sanitize_utf8(read_stdin()))); });
      });

  // The option keeps a reference to this string and writes to it during parsing, when this
  // function is long over. The shared pointer held by the callback keeps the string alive until
  // then, and the action's copy keeps it until the work is done. The later options follow the same
  // pattern.
  auto account_dir = std::make_shared<std::string>();
  CLI::App* ingest = inspect.add_subcommand(
      "ingest", "Store batches of normalised records (one JSON list per line) without a job");
  ingest->add_option("--account-dir", *account_dir, "the account folder")->required();
  ingest->callback([set_action, account_dir] {
    set_action([account_dir] { return ingest_lines(*account_dir); });
  });

  inspect.add_subcommand("mood", "Turn one mood item into its visible record (or null)")
      ->callback([set_action] {
        set_action([] {
          const auto record = records::mood_record(core::parse_json(read_stdin()));
          // An item without a visible record prints null and still returns 0, so a caller has to
          // look at the output to tell the cases apart.
          return print(record ? *record : Json());
        });
      });

  // Kept as text and passed on unchanged; parsing checks only that it is present.
  auto uin = std::make_shared<std::string>();
  CLI::App* mobile =
      inspect.add_subcommand("mobile", "Turn one mobile feed item into its record (or null)");
  mobile->add_option("--uin", *uin, "the account's QQ number")->required();
  mobile->callback([set_action, uin] {
    set_action([uin] {
      const auto record = records::mobile_record(core::parse_json(read_stdin()), *uin);
      return print(record ? *record : Json());
    });
  });

  auto card_uin = std::make_shared<std::string>();
  CLI::App* card =
      inspect.add_subcommand("card", "Classify one history card: [record or null, reason]");
  card->add_option("--uin", *card_uin, "the account's QQ number")->required();
  card->callback([set_action, card_uin] {
    set_action([card_uin] {
      // Both parts are printed whatever the outcome: a card that gives no record appears as null
      // followed by the reason.
      const auto result = records::record(core::parse_json(read_stdin()), *card_uin);
      return print(Json::array({result.record ? *result.record : Json(), result.reason}));
    });
  });

  auto activity_uin = std::make_shared<std::string>();
  CLI::App* activity = inspect.add_subcommand(
      "activity", "Turn one history card into its activity record (or null)");
  activity->add_option("--uin", *activity_uin, "the account's QQ number")->required();
  activity->callback([set_action, activity_uin] {
    set_action([activity_uin] {
      const auto result = records::activity_record(core::parse_json(read_stdin()), *activity_uin);
      return print(result ? *result : Json());
    });
  });

  inspect.add_subcommand("social", "Read likes and comments from history card markup")
      ->callback([set_action] {
        set_action(
            [] { return print(*records::history_social(core::sanitize_utf8(read_stdin()))); });
      });

  inspect.add_subcommand("tokens", "Split text into display tokens (mentions, emoji, text)")
      ->callback([set_action] {
        set_action([] { return print(read::tokens(core::sanitize_utf8(read_stdin()))); });
      });

  inspect
      .add_subcommand("rich-html",
                      "Render text as the export's HTML; emoji resolve to assets/emoji/CODE.gif")
      ->callback([set_action] {
        set_action([] {
          // Resolves whatever code it is asked for, without checking that such a file exists: code
          // "e100" gives "assets/emoji/e100.gif".
          const auto resolve = [](std::string_view code) -> std::optional<std::string> {
            return "assets/emoji/" + std::string(code) + ".gif";
          };
          // Wrapped in Json so that the HTML is printed as one quoted and escaped JSON string, not
          // as raw markup.
          return print(Json(read::rich_html(core::sanitize_utf8(read_stdin()), resolve)));
        });
      });

  inspect.add_subcommand("image", "Check image bytes from standard input: format and pixel size")
      ->callback([set_action] {
        set_action([] {
          // The bytes go in unsanitised, since cleaning them up as UTF-8 would alter binary image
          // data.
          const media::ImageInfo info = media::check_image(read_stdin());
          return print(Json{{"ext", info.ext}, {"width", info.width}, {"height", info.height}});
        });
      });

  // Names without dashes are positional and are filled in the order they are added, so the photo
  // comes first and the folder second.
  auto thumb = std::make_shared<std::pair<std::string, std::string>>();
  CLI::App* thumbnail =
      inspect.add_subcommand("thumbnail", "Make the display thumbnail of a saved photo file");
  thumbnail->add_option("SRC", thumb->first, "the photo file")->required();
  thumbnail->add_option("DIR", thumb->second, "the thumbnails folder")->required();
  thumbnail->callback([set_action, thumb] {
    set_action([thumb] { return make_thumbnail(thumb->first, thumb->second); });
  });

  auto timeline = std::make_shared<TimelineFlags>();
  CLI::App* timeline_command =
      inspect.add_subcommand("timeline", "Print one timeline page of an account folder's archive");
  timeline_command->add_option("--account-dir", timeline->account_dir, "the account folder")
      ->required();
  // Search text, year and category are passed to the query as typed; only the limit and the offset
  // are range-checked during parsing.
  timeline_command->add_option("--search", timeline->query.search, "text the content must hold");
  timeline_command->add_option("--year", timeline->query.year, "four-digit year");
  timeline_command->add_option("--category", timeline->query.category,
                               "posts, interactions, gifts or blogs");
  timeline_command->add_flag("--photos", timeline->query.photos_only, "only posts with photos");
  // A limit of 0 or less is refused while parsing. Large values are allowed, but above
  // kShortPageLimit timeline_page() takes the longer way.
  timeline_command->add_option("--limit", timeline->query.limit, "posts per page (default 30)")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1'000'000'000}));
  timeline_command->add_option("--offset", timeline->query.offset, "posts to skip")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{1'000'000'000}));
  timeline_command->callback(
      [set_action, timeline] { set_action([timeline] { return print_timeline(*timeline); }); });

  auto stats_dir = std::make_shared<std::string>();
  CLI::App* stats = inspect.add_subcommand("stats", "Print the statistics of an account folder");
  stats->add_option("--account-dir", *stats_dir, "the account folder")->required();
  stats->callback([set_action, stats_dir] {
    set_action([stats_dir] {
      // The statistics reader takes the archive file itself, so the file name is joined on here,
      // whereas ingest passes the folder.
      return print(
          read::archive_statistics(std::filesystem::path(*stats_dir) / archive::kArchiveFile));
    });
  });

  auto plan_flags = std::make_shared<PlanFlags>();
  CLI::App* plan = inspect.add_subcommand("plan", "Print the deep history plan's tasks, in order");
  // Parsed only when the action runs, so a malformed time fails there and not during option
  // parsing.
  plan->add_option("--now", plan_flags->now,
                   "the moment to plan for, ISO 8601 (no offset: Asia/Shanghai; default now)");
  // The ranges of this option and the next are enforced here alone; print_plan() hands both values
  // on without checking them again.
  plan->add_option("--target-year", plan_flags->target_year, "the earliest year (default 2005)")
      ->check(CLI::Range(1, 9998));
  plan->add_option("--max-offset", plan_flags->max_offset, "the largest offset (default 25000)")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{1'000'000}));
  plan->callback(
      [set_action, plan_flags] { set_action([plan_flags] { return print_plan(*plan_flags); }); });

  inspect
      .add_subcommand("page-cards",
                      "Split a decoded history feed page into its cards: {\"cards\", \"more\"}")
      ->callback([set_action] {
        set_action([] {
          const collect::FeedPage page = collect::page_cards(core::parse_json(read_stdin()));
          // "more" is present in the output even when the page has no such value, and is then
          // null.
          return print(Json{{"cards", page.cards}, {"more", page.more.value_or(Json())}});
        });
      });

  auto flags = std::make_shared<DumpFlags>();
  CLI::App* dump = inspect.add_subcommand(
      "dump", "Read JSON from standard input and write it in one of the stored text forms");
  dump->add_flag("--ascii", flags->ascii, "escape every character above U+007E as \\uXXXX");
  dump->add_flag("--sort-keys", flags->sort_keys, "sort object members by code point");
  dump->add_option("--indent", flags->indent, "one member or element per line, indented by N")
      ->check(CLI::Range(0, 16));
  dump->callback([set_action, flags] {
    set_action([flags] {
      core::DumpOptions options;
      options.ensure_ascii = flags->ascii;
      options.sort_keys = flags->sort_keys;
      options.indent = flags->indent;
      // Written without the newline that print() adds, so the output is exactly the text
      // core::dump() gives and can be compared byte for byte.
      std::cout << core::dump(core::parse_json(read_stdin()), options);
      return 0;
    });
  });
}

}  // namespace velmora::app
