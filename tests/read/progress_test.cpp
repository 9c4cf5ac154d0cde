/*
 * Drives a TaskProgress through updates, finishes and resets on a clock set by hand, and checks
 * the JSON that its snapshots return. Most tests run tables of cases with a fresh object for each,
 * because an update depends on what earlier ones left: the time and count from which the rate is
 * measured carry over. Percentages are compared with Python's own rounding, computed in one run
 * for a whole list of fractions.
 */
#include "read/progress.h"

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "support/python.h"

namespace velmora::read {
namespace {

using core::Json;

// A progress object on a clock the test moves by hand.
struct Fixture {
  // Declared before progress, so it is initialised by the time the constructor receives a clock
  // that reads it. The lambda captures this, so a copied Fixture would still read the time of the
  // original.
  double time = 0;
  TaskProgress progress{[this] { return time; }};

  // Moves the clock before the update, so the update and the snapshot see the same instant. The
  // snapshot is taken as active, since an inactive one gives no eta.
  Json at(double when, const Json& value) {
    time = when;
    progress.update(value);
    return progress.snapshot(true, "running");
  }
};

Json media(std::int64_t done, std::int64_t total) {
  return {{"stage", "media"}, {"done", done}, {"total", total}};
}

TEST(TaskProgress, StartsAtLoginWithNothingKnown) {
  // The whole serialised line is compared, which fixes the order of the keys as well as their
  // values.
  const std::string fresh =
      R"({"stage": "login", "label": "扫码确认", "done": 0, "total": null, "percent": null, )"
      R"("elapsed": 0, "eta": null, "state": "idle"})";
  Fixture f;
  // 0.9 s shows as 0 because elapsed counts whole seconds, rounded down.
  f.time = 0.9;
  EXPECT_EQ(core::dump_line(f.progress.snapshot(false, "idle")), fresh);

  f.at(0, media(3, 7));
  f.progress.finish();
  f.time = 50;
  // The reset comes after a finish, so it has to clear the frozen end as well as stage, done and
  // total. Time then runs from 50, and 61.9 gives 11.
  f.progress.reset();
  EXPECT_EQ(core::dump_line(f.progress.snapshot(false, "")), fresh);
  f.time = 61.9;
  EXPECT_EQ(f.progress.snapshot(false, "")["elapsed"], 11);
}

TEST(TaskProgress, LabelsStagesAndShowsUnknownKeysAsThemselves) {
  // The last two keys are not among the stages, so their labels fall back to the key itself, even
  // when it is empty.
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"login", "扫码确认"},       {"visible", "备份当前说说"},  {"mobile", "补充互动与多图"},
      {"history", "查找历史线索"}, {"deep", "深度扫描历史分段"}, {"media", "保存图片"},
      {"export", "生成离线档案"},  {"repair", "repair"},         {"", ""},
  };
  Fixture f;
  for (const auto& [key, label] : labels) {
    EXPECT_EQ(f.at(0, {{"stage", key}})["label"], label) << key;
  }
  ASSERT_EQ(STAGES.size(), 7u);
  EXPECT_EQ(STAGES.front().key, "login");
  EXPECT_EQ(STAGES.back().key, "export");
}

TEST(TaskProgress, ReadsDoneAndTotal) {
  // In the 7.9 of 10 case the percentage is 70.0, not 79.0: done is cut to a whole number before
  // the division. A total of 0 is reported as null, which leaves no percentage either.
  const struct {
    Json value;
    std::int64_t done;
    Json total;
    Json percent;
  } cases[] = {
      {media(1, 3), 1, 3, 33.3},
      {media(2, 3), 2, 3, 66.7},
      {media(60, 57), 60, 57, 100.0},  // a service can deliver more than it announced
      {media(57, 57), 57, 57, 100.0},
      {media(0, 9), 0, 9, 0.0},
      {media(-4, 9), 0, 9, 0.0},  // done is at least 0
      {{{"stage", "media"}, {"done", 7.9}, {"total", 10.0}}, 7, 10, 70.0},
      {{{"stage", "media"}, {"done", 5}, {"total", 0}}, 5, nullptr, nullptr},
      {{{"stage", "media"}, {"done", nullptr}, {"total", nullptr}}, 0, nullptr, nullptr},
      {{{"stage", "media"}, {"total", 12}}, 0, 12, 0.0},
      {{{"stage", "media"}, {"done", 4}}, 4, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Fixture f;
    const Json snapshot = f.at(1, c.value);
    EXPECT_EQ(snapshot["done"], c.done);
    EXPECT_EQ(snapshot["total"], c.total);
    EXPECT_EQ(snapshot["percent"], c.percent);
    // An update that names only a stage forgets done and total.
    const Json bare = f.at(2, {{"stage", "media"}});
    EXPECT_EQ(bare["done"], 0);
    EXPECT_EQ(bare["total"], nullptr);
  }
}

// The shape decides the error: a missing stage is a LookupError, a value of the wrong type a
// TypeError. Two of the updates carry a valid stage beside a bad number, so the final check on
// "login" shows that values are validated before any is stored.
TEST(TaskProgress, RefusesValuesOfTheWrongShape) {
  Fixture f;
  EXPECT_THROW(f.progress.update(Json::array({"media"})), core::TypeError);
  EXPECT_THROW(f.progress.update(Json{{"done", 1}}), core::LookupError);
  EXPECT_THROW(f.progress.update(Json{{"stage", 3}}), core::TypeError);
  EXPECT_THROW(f.progress.update(Json{{"stage", "media"}, {"done", "3"}}), core::TypeError);
  EXPECT_THROW(f.progress.update(Json{{"stage", "media"}, {"total", Json::array()}}),
               core::TypeError);
  EXPECT_EQ(f.progress.snapshot(false, "")["stage"], "login");  // nothing was taken
}

TEST(TaskProgress, PercentRoundsLikePython) {
  // Every fraction with a small total (ties such as 6.25 and 18.75 among them) and random large
  // ones, against Python's round(100 * done / total, 1), limited to 100.
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  // Going two past the total brings in fractions above 100 percent, which exercise the cap.
  for (std::int64_t total = 1; total <= 200; ++total) {
    for (std::int64_t done = 0; done <= total + 2; ++done) pairs.emplace_back(done, total);
  }
  // The fixed seed gives the same pairs on each run, so a mismatch can be reproduced.
  std::mt19937_64 random(7);
  for (int i = 0; i < 5000; ++i) {
    const std::int64_t total = 1 + static_cast<std::int64_t>(random() % 100000000);
    pairs.emplace_back(static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(total)),
                       total);
  }
  std::ostringstream input;
  for (const auto& [done, total] : pairs) input << done << ' ' << total << '\n';
  // One Python process handles all the pairs and prints one line for each in input order; the loop
  // below relies on that order to match them up.
  const std::string expected = testing::run_python(R"(
import sys
for line in open(sys.argv[1]):
    done, total = map(int, line.split())
    print(repr(min(100.0, round(100 * done / total, 1))))
)",
                                                   input.str());

  std::istringstream lines(expected);
  Fixture f;
  int mismatches = 0;
  for (const auto& [done, total] : pairs) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want));
    // Compared as text in Python's repr form, so the digits must agree exactly, with no tolerance.
    const std::string got = core::float_repr(f.at(0, media(done, total))["percent"].get<double>());
    // Counts every mismatch but reports only the first ten, to keep a broad failure readable.
    if (got != want && ++mismatches <= 10) {
      ADD_FAILURE() << done << "/" << total << ": " << got << " != " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The estimate is the units left times the seconds per unit since the measure began, shown as a
// range from half to double. For 10 of 50 after 20 s that is 40 units at 2 s, or 80 s, giving {40,
// 160}. It needs at least 10 seconds and 5 units.
TEST(TaskProgress, EstimatesTheRestOfTheStage) {
  // Steps on one progress object, each followed by a snapshot: {time, value, expected eta}.
  struct Step {
    double time;
    Json value;
    Json eta;
  };
  const Json none = nullptr;
  // In the falling case the measure restarts at 3 units and 25 s. By 35 s, 6 units took 10 s, so
  // the 41 left need about 68.3 s, giving {34, 137}. In "rounding 7" the half is 3.5, which rounds
  // to the even 4.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"rate from the start of the stage",
       {{0, media(0, 50), none}, {20, media(10, 50), {40, 160}}}},
      {"under 10 seconds", {{0, media(0, 50), none}, {9, media(10, 50), none}}},
      {"ten seconds exactly", {{0, media(0, 50), none}, {10, media(5, 50), {45, 180}}}},
      {"under 5 units", {{0, media(0, 50), none}, {20, media(4, 50), none}}},
      {"all done", {{0, media(0, 50), none}, {20, media(50, 50), none}}},
      {"more than all", {{0, media(0, 50), none}, {20, media(55, 50), none}}},
      {"no total", {{0, {{"stage", "deep"}}, none}, {20, {{"stage", "deep"}, {"done", 9}}, none}}},
      {"a new total restarts the measure",
       {{0, media(0, 30), none},
        {20, media(10, 70), none},
        {29, media(15, 70), none},  // 9 s since the change
        {30, media(15, 70), {55, 220}}}},
      {"an estimate needs 5 units since the change",
       {{0, media(0, 30), none}, {20, media(10, 70), none}, {30, media(14, 70), none}}},
      {"a falling done restarts the measure",
       {{0, media(0, 50), none},
        {20, media(10, 50), {40, 160}},
        {25, media(3, 50), none},
        {35, media(9, 50), {34, 137}}}},
      {"a new stage restarts the measure",
       {{0, {{"stage", "deep"}, {"done", 0}, {"total", 50}}, none},
        {20, media(10, 50), none},
        {30, media(20, 50), {15, 60}}}},
      // Estimates of 7, 5, 3 and 1 seconds: halves round to even, and the floors are 1 and 2.
      {"rounding 7", {{0, media(0, 17), none}, {10, media(10, 17), {4, 14}}}},
      {"rounding 5", {{0, media(0, 15), none}, {10, media(10, 15), {2, 10}}}},
      {"rounding 3", {{0, media(0, 13), none}, {10, media(10, 13), {2, 6}}}},
      {"rounding 1", {{0, media(0, 11), none}, {10, media(10, 11), {1, 2}}}},
      // 1.25 s per unit: estimates 3.75 and 16.25 put the tie on the upper end.
      {"rounding 3.75", {{0, media(0, 11), none}, {10, media(8, 11), {2, 8}}}},
      {"rounding 16.25", {{0, media(0, 21), none}, {10, media(8, 21), {8, 32}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One object serves all steps of a case, since the later estimates depend on the earlier
    // updates.
    Fixture f;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.time);
      EXPECT_EQ(f.at(step.time, step.value)["eta"], step.eta);
    }
  }
}

// An active task shows its phase as the state. An inactive one keeps "stopping" but otherwise
// shows "idle", and has no eta, while the percentage stays.
TEST(TaskProgress, StateAndEstimateFollowTheController) {
  const struct {
    bool active;
    const char* phase;
    const char* state;
    bool eta;
  } cases[] = {
      {true, "running", "running", true},     {true, "stopping", "stopping", true},
      {false, "stopping", "stopping", false}, {false, "idle", "idle", false},
      {false, "running", "idle", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    Fixture f;
    f.at(0, media(0, 50));
    f.at(20, media(10, 50));
    const Json snapshot = f.progress.snapshot(c.active, c.phase);
    EXPECT_EQ(snapshot["state"], c.state);
    EXPECT_EQ(snapshot["eta"].is_null(), !c.eta);
    EXPECT_EQ(snapshot["percent"], 20.0);
  }
}

TEST(TaskProgress, ElapsedStopsAtFinish) {
  Fixture f;
  f.time = 100;
  f.progress.reset();
  f.time = 102.99;
  EXPECT_EQ(f.progress.snapshot(true, "")["elapsed"], 2);
  f.time = 99;  // a clock that seems to run backwards gives 0, not a negative time
  EXPECT_EQ(f.progress.snapshot(true, "")["elapsed"], 0);

  f.time = 130.5;
  f.progress.finish();
  for (double later : {131.0, 500.0}) {
    f.time = later;
    EXPECT_EQ(f.progress.snapshot(false, "")["elapsed"], 30);
  }
  // The clock stands at 500 after the loop, so the end moves there and elapsed becomes 500 - 100 =
  // 400.
  f.progress.finish();  // a second finish moves the end
  f.time = 900;
  EXPECT_EQ(f.progress.snapshot(false, "")["elapsed"], 400);

  // The measure behind the estimate ends at the finish as well.
  Fixture g;
  g.at(0, media(0, 50));
  g.at(5, media(10, 50));
  // Finishing at 5 s leaves the measure short of 10 seconds. Had it run on to 20 s, 10 units would
  // have been enough for an estimate, even though the snapshot asks as active.
  g.progress.finish();
  g.time = 20;
  EXPECT_EQ(g.progress.snapshot(true, "")["eta"], nullptr);
}

TEST(TaskProgress, DefaultClockIsMonotonic) {
  TaskProgress progress;
  const Json snapshot = progress.snapshot(false, "");
  // Holds because the start is taken from the same clock at construction and less than a second
  // passes before the snapshot.
  EXPECT_EQ(snapshot["elapsed"], 0);
  EXPECT_EQ(snapshot["stage"], "login");
}

}  // namespace
}  // namespace velmora::read
