/*
 * Widens a list of photo URLs into a download order and hashes it. Accepted elements are cleaned
 * and sorted into a high-resolution group and a base group, which are joined without duplicates.
 * The attempt list and the fingerprint both start from this expansion, and the quality check
 * compares a stored fingerprint with a fresh one. A change to the cleaning, the order or the
 * marker rules can therefore make saved photos count as unchecked.
 */
#include "media/quality.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/crypto.h"
#include "core/errors.h"
#include "core/url.h"
#include "media/parsing.h"

namespace velmora::media {

namespace {

// A size marker: "/", one letter, then "&", "?" or the end of the text.
bool marker_at(std::string_view url, std::size_t pos) {
  if (url[pos] != '/' || pos + 1 >= url.size()) return false;
  return pos + 2 == url.size() || url[pos + 2] == '&' || url[pos + 2] == '?';
}

bool has_high_resolution_marker(std::string_view url) {
  for (std::size_t pos = 0; pos + 1 < url.size(); ++pos) {
    if (url[pos + 1] == 'q' && marker_at(url, pos)) return true;
  }
  return false;
}

// Every reduced-size marker ("/m", "/s", "/b", "/n") turned into "/q".
std::string high_resolution_variant(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (std::size_t pos = 0; pos < url.size(); ++pos) {
    const char letter = pos + 1 < url.size() ? url[pos + 1] : '\0';
    if ((letter == 'm' || letter == 's' || letter == 'b' || letter == 'n') && marker_at(url, pos)) {
      // The slash and the letter are replaced together, and the next round copies what follows:
      // "/psc?/x/m&w=5" becomes "/psc?/x/q&w=5".
      out += "/q";
      ++pos;
    } else {
      out.push_back(url[pos]);
    }
  }
  return out;
}

// Replaced text is not scanned again, so "&amp;amp;" ends as "&amp;". `from` must not be empty, or
// the loop would never advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// Base URL of one element, or absent when it is no photo URL.
std::optional<std::string> base_url(const core::Json& value) {
  if (!value.is_string()) return std::nullopt;
  // Payloads carry URLs with JSON-escaped slashes and HTML-escaped ampersands.
  const std::string cleaned =
      replace_all(replace_all(value.get_ref<const std::string&>(), "\\/", "/"), "&amp;", "&");
  std::optional<std::string> url = http_url(std::string_view(cleaned));
  if (!url || !is_photo_host(core::split_url(*url).host)) return std::nullopt;
  // substr(4) keeps "://" and the rest. Without this step the http and https forms of one address
  // would count as two URLs and give different fingerprints.
  if (url->starts_with("http://")) *url = "https" + url->substr(4);
  return url;
}

}  // namespace

std::vector<std::string> candidates(const core::Json& values) {
  std::vector<std::string> high;
  std::vector<std::string> base;
  for (const core::Json& value : core::as_list(values)) {
    std::optional<std::string> url = base_url(value);
    if (!url) continue;
    if (url->find("/psc") != std::string::npos) {
      std::string variant = high_resolution_variant(*url);
      if (variant != *url) {
        high.push_back(std::move(variant));
      } else if (has_high_resolution_marker(*url)) {
        // A URL whose marker already reads "/q" has no differing variant, so it joins the high
        // group itself and is still tried before the reduced sizes. It enters the base group too,
        // and the duplicate falls away below.
        high.push_back(*url);
      }
    }
    base.push_back(std::move(*url));
  }
  std::vector<std::string> expanded;
  std::unordered_set<std::string> seen;
  for (auto* group : {&high, &base}) {
    for (std::string& url : *group) {
      if (seen.insert(url).second) expanded.push_back(std::move(url));
    }
  }
  return expanded;
}

std::vector<std::string> attempts(const core::Json& values) {
  const std::vector<std::string> expanded = candidates(values);
  constexpr std::size_t kAttempts = 4;
  std::vector<std::string> taken(expanded.begin(),
                                 expanded.begin() + std::min(kAttempts, expanded.size()));
  // Keep one attempt for a URL without the "/q" marker: the high-resolution form may not exist.
  const auto fallback = std::ranges::find_if(
      expanded, [](const std::string& url) { return !has_high_resolution_marker(url); });
  if (fallback != expanded.end() && std::ranges::find(taken, *fallback) == taken.end()) {
    // Five distinct "/psc" URLs ending in "/m" expand to five variants and five base URLs: the
    // first four variants are taken, and the first base URL then replaces the fourth.
    taken.back() = *fallback;  // the expansion is longer than 4 here, so all 4 were taken
  }
  return taken;
}

std::string fingerprint(const core::Json& values) {
  core::Json list = core::Json::array();
  for (std::string& url : candidates(values)) list.push_back(std::move(url));
  return core::sha256_hex(core::dump_ascii(list));
}

bool needs_quality_check(std::string_view state, const std::optional<std::string>& quality_checked,
                         std::string_view candidates_json) {
  // The state decides first, so the JSON text is parsed, and can throw, only for a saved slot with
  // a stored fingerprint.
  if (state != "saved" || !quality_checked) return true;
  return *quality_checked != fingerprint(core::parse_json(candidates_json));
}

bool needs_quality_check(const core::Json& row) {
  const core::Json& state = core::member_or_null(row, "state");
  const core::Json& checked = core::member_or_null(row, "quality_checked");
  const core::Json& list = core::member_or_null(row, "candidates");
  // These two types are checked before the state is judged, so a wrong one throws even for a photo
  // that is not saved; `candidates` is only examined for the comparison.
  if (!state.is_string()) throw core::TypeError("slot state must be text");
  if (!checked.is_null() && !checked.is_string()) {
    throw core::TypeError("slot quality_checked must be text or null");
  }
  if (state.get_ref<const std::string&>() != "saved" || checked.is_null()) return true;
  const std::string& expected = checked.get_ref<const std::string&>();
  if (list.is_string())
    return expected != fingerprint(core::parse_json(list.get_ref<const std::string&>()));
  return expected != fingerprint(list);
}

}  // namespace velmora::media
