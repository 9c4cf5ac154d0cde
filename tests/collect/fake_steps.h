// A run's steps without a network or an archive, for phase tests: pages come from a function of
// the request, and every fetch, batch and notification is recorded.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "collect/phases.h"
#include "core/json.h"
#include "core/net.h"

namespace velmora::collect {

struct Fetch {
  std::string url;
  core::Params params;
  std::string param(std::string_view name) const {
    for (const auto& [key, value] : params) {
      if (key == name) return value;
    }
    return "(absent)";
  }
};

struct Batch {
  core::Json records;
  core::Json cursor;
};

class FakeSteps {
 public:
  using Answer = std::function<core::Json(const Fetch& fetch)>;

  explicit FakeSteps(std::filesystem::path account, Answer answer = {})
      : answer(std::move(answer)) {
    run.uin = "10001";
    run.token = 5381;
    run.job = "job1";
    run.account = std::move(account);
    run.request = [this](std::string_view url, const core::Params& params) {
      fetches.push_back({std::string(url), params});
      ++run.requests;
      return this->answer(fetches.back());
    };
    run.save = [this](const core::Json& records, const core::Json& cursor) {
      if (fail_save) throw core::ValueError("save failed");
      core::Json kept = core::Json::array();
      for (const auto& record : records) {
        if (!record.is_null()) kept.push_back(record);
      }
      batches.push_back({kept, cursor});
    };
    run.notify = [this](const std::string& kind, const core::Json& value) {
      notes.emplace_back(kind, value);
    };
  }
  FakeSteps(const FakeSteps&) = delete;
  FakeSteps& operator=(const FakeSteps&) = delete;

  // One line per fetch: the value of `name` in each.
  std::vector<std::string> params_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& fetch : fetches) out.push_back(fetch.param(name));
    return out;
  }

  RunSteps run;
  Answer answer;
  bool fail_save = false;
  std::vector<Fetch> fetches;
  std::vector<Batch> batches;
  std::vector<std::pair<std::string, core::Json>> notes;
};

}  // namespace velmora::collect
