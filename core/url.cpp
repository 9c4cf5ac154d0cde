/*
 * Cuts URL text into its generic parts, glues parts back together, resolves references, and
 * encodes or decodes escaped text. split_parts does the cutting without ever failing and yields
 * views. split_url copies those views into strings and then passes the authority to
 * split_authority, which throws ValueError on bad brackets. resolve_url works on the raw parts
 * directly, so it neither checks the authority nor lowers letter case, and it ends in join_url.
 * Nothing here keeps state between calls.
 */
#include "core/url.h"

#include "core/errors.h"
#include "core/text.h"

namespace velmora::core {

namespace {

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that is_hex_digit accepts. Setting bit 0x20 turns an upper-case letter into
// its lower-case form, so 'F' and 'f' both give 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The five parts of appendix B, scheme as written. Views into the text they came from.
struct Parts {
  std::string_view scheme;
  bool has_authority = false;
  std::string_view authority;
  std::string_view path;
  bool has_query = false;
  std::string_view query;
  bool has_fragment = false;
  std::string_view fragment;
};

// An empty text is no scheme, so ":a" stays a path and an empty scheme can stand for "none"
// everywhere else.
bool is_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text[0])) return false;
  for (char c : text) {
    if (!is_ascii_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

Parts split_parts(std::string_view url) {
  Parts parts;
  // Searching for all four delimiters at once means a colon counts only if it comes before any
  // "/", "?" or "#": "a/b:c" is wholly a path, and so is "1a:b" because its prefix fails
  // is_scheme.
  const std::size_t colon = url.find_first_of(":/?#");
  if (colon != std::string_view::npos && url[colon] == ':' && is_scheme(url.substr(0, colon))) {
    parts.scheme = url.substr(0, colon);
    url.remove_prefix(colon + 1);
  }
  if (url.starts_with("//")) {
    const std::size_t end = url.find_first_of("/?#", 2);
    parts.has_authority = true;
    parts.authority = url.substr(2, end == std::string_view::npos ? end : end - 2);
    url.remove_prefix(2 + parts.authority.size());
  }
  // The fragment must come off before the query, because a "?" after the "#" belongs to the
  // fragment: "p#a?b" has the fragment "a?b" and no query.
  if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    parts.has_fragment = true;
    parts.fragment = url.substr(hash + 1);
    url = url.substr(0, hash);
  }
  if (const std::size_t question = url.find('?'); question != std::string_view::npos) {
    parts.has_query = true;
    parts.query = url.substr(question + 1);
    url = url.substr(0, question);
  }
  parts.path = url;
  return parts;
}

// Dotted decimal, four numbers of 0-255 without leading zeros.
bool is_ipv4(std::string_view text) {
  int numbers = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view number = text.substr(0, dot);
    // The limit of three characters also keeps value at 999 or less, so the sum below cannot
    // overflow.
    if (number.empty() || number.size() > 3 || (number.size() > 1 && number[0] == '0')) {
      return false;
    }
    int value = 0;
    for (char c : number) {
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++numbers > 4) return false;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return numbers == 4;
}

// Counts the 16-bit groups of a ":"-separated run of h16 (an IPv4 tail counting two when
// allowed); -1 when the run is malformed. An empty run has no groups.
int count_groups(std::string_view text, bool ipv4_tail) {
  if (text.empty()) return 0;
  int groups = 0;
  while (true) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && ipv4_tail && group.find('.') != group.npos) {
      return is_ipv4(group) ? groups + 2 : -1;
    }
    // A leading, trailing or doubled colon shows up here as an empty group and makes the run
    // malformed.
    if (group.empty() || group.size() > 4) return -1;
    for (char c : group) {
      if (!is_hex_digit(c)) return -1;
    }
    if (++groups > 8) return -1;
    if (colon == std::string_view::npos) return groups;
    text.remove_prefix(colon + 1);
  }
}

// RFC 3986 IPv6address, with the zone ("%" and a name without "%") that Python's ipaddress
// also takes.
bool is_ipv6(std::string_view text) {
  if (const std::size_t percent = text.find('%'); percent != std::string_view::npos) {
    const std::string_view zone = text.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
    text = text.substr(0, percent);
  }
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) return count_groups(text, true) == 8;
  // Searching from gap + 1 rather than gap + 2 also refuses ":::", where the two matches overlap.
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  // An IPv4 tail may only end the whole address, so it is not allowed left of the gap.
  const int left = count_groups(text.substr(0, gap), false);
  const int right = count_groups(text.substr(gap + 2), true);
  // The gap has to stand for at least one group, hence 7 and not 8. "2001:db8::1" has 2 on the
  // left and 1 on the right.
  return left >= 0 && right >= 0 && left + right <= 7;
}

// "v" HEXDIG+ "." (unreserved / sub-delims / ":")+; a lower-case "v" only, as Python's
// urlsplit has it.
bool is_ipvfuture(std::string_view text) {
  if (text.size() < 4 || text[0] != 'v') return false;
  std::size_t i = 1;
  while (i < text.size() && is_hex_digit(text[i])) ++i;
  // Requires at least one hex digit before the dot and at least one character after it; "v1.a" is
  // the shortest form accepted.
  if (i == 1 || i + 1 >= text.size() || text[i] != '.') return false;
  for (char c : text.substr(i + 1)) {
    constexpr std::string_view kOther = "-._~!$&'()*+,;=:";
    if (!is_ascii_alpha(c) && !is_digit(c) && kOther.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The messages Python's urlsplit gives for the same faults.
void check_bracketed(std::string_view text) {
  if (!text.empty() && text[0] == 'v') {
    if (!is_ipvfuture(text)) throw ValueError("IPvFuture address is invalid");
    return;
  }
  // Tested before IPv6 only to give the more specific message; is_ipv6 would refuse a bare IPv4
  // address too, as it counts 2 groups and not 8.
  if (is_ipv4(text)) throw ValueError("An IPv4 address cannot be in brackets");
  if (!is_ipv6(text)) {
    throw ValueError("'" + std::string(text) + "' does not appear to be an IPv4 or IPv6 address");
  }
}

// Fills the user information, host and port of `out` and leaves its other fields alone.
// "u@[FE80::1%Eth0]:80" gives userinfo "u", host "fe80::1%Eth0" and port "80".
void split_authority(std::string_view authority, SplitUrl& out) {
  const bool open = authority.find('[') != std::string_view::npos;
  const bool close = authority.find(']') != std::string_view::npos;
  if (open != close) throw ValueError("Invalid IPv6 URL");
  // Python checks the first bracket pair of the whole authority, user information included.
  if (open) {
    std::string_view first = authority.substr(authority.find('[') + 1);
    check_bracketed(first.substr(0, first.find(']')));
  }

  std::string_view hostport = authority;
  // Taking the last "@" means that "a@b@c" has the user information "a@b" and the host "c".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    out.userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
  }

  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (hostport.starts_with('[')) {
    const std::size_t close_at = hostport.find(']');
    if (close_at == std::string_view::npos) throw ValueError("Invalid IPv6 URL");
    host = hostport.substr(1, close_at - 1);
    // Not a repeat of the check above: when the user information holds brackets, the first pair
    // was a different text from this host.
    check_bracketed(host);
    const std::string_view rest = hostport.substr(close_at + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') throw ValueError("Invalid IPv6 URL");
      has_port = true;
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = hostport.find(':');
    host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = hostport.substr(colon + 1);
    }
  }
  // Catches brackets that pair up but do not enclose the whole host, such as "a[::1]".
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    throw ValueError("Invalid IPv6 URL");
  }

  // What follows a "%" (the zone of a scoped address) keeps its letter case, as in Python.
  const std::size_t percent = host.find('%');
  out.host = ascii_lower(host.substr(0, percent));
  if (percent != std::string_view::npos) out.host += host.substr(percent);
  // An empty port, as in "host:", is reported like a missing one, though `authority` still shows
  // the colon.
  if (has_port && !port.empty()) out.port = std::string(port);
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // Removes the last segment together with its slash. On an empty output it does nothing, so
  // surplus ".." segments at the root vanish.
  const auto drop_last_segment = [&out] {
    const std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Removes only "/.", leaving the second slash to begin the next segment. The "/../" case
      // below does the same with three characters.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching from 1 skips the segment's own leading slash. For "/a/b/../c" the output grows
      // to "/a/b", falls back to "/a" and ends as "/a/c".
      const std::size_t end = in.find('/', 1);
      const std::string_view segment = in.substr(0, end);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

// RFC 3986 section 5.2.3.
std::string merge_paths(const Parts& base, std::string_view reference_path) {
  if (base.has_authority && base.path.empty()) return "/" + std::string(reference_path);
  const std::size_t slash = base.path.rfind('/');
  // Keeps the base up to and including its last slash: "/x/y" with "z" gives "/x/z". Without a
  // slash nothing of the base path remains.
  std::string merged(slash == std::string_view::npos ? std::string_view{}
                                                     : base.path.substr(0, slash + 1));
  merged += reference_path;
  return merged;
}

}  // namespace

SplitUrl split_url(std::string_view url) {
  const Parts parts = split_parts(url);
  SplitUrl out;
  out.scheme = ascii_lower(parts.scheme);
  out.has_authority = parts.has_authority;
  out.authority = parts.authority;
  out.path = parts.path;
  out.has_query = parts.has_query;
  out.query = parts.query;
  out.has_fragment = parts.has_fragment;
  out.fragment = parts.fragment;
  if (parts.has_authority) split_authority(parts.authority, out);
  return out;
}

// Reads `authority` as a whole and ignores userinfo, host and port, so changing those three fields
// has no effect on the result.
std::string join_url(const SplitUrl& parts) {
  std::string out;
  if (!parts.scheme.empty()) out += parts.scheme + ":";
  if (parts.has_authority) out += "//" + parts.authority;
  out += parts.path;
  if (parts.has_query) out += "?" + parts.query;
  if (parts.has_fragment) out += "#" + parts.fragment;
  return out;
}

std::string resolve_url(std::string_view base, std::string_view reference) {
  const Parts b = split_parts(base);
  const Parts r = split_parts(reference);
  SplitUrl t;
  // A reference with a scheme takes nothing from the base, even when both schemes are equal.
  if (!r.scheme.empty()) {
    t.scheme = r.scheme;
    t.has_authority = r.has_authority;
    t.authority = r.authority;
    t.path = remove_dot_segments(r.path);
    t.has_query = r.has_query;
    t.query = r.query;
  } else {
    if (r.has_authority) {
      t.has_authority = true;
      t.authority = r.authority;
      t.path = remove_dot_segments(r.path);
      t.has_query = r.has_query;
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        // The base path is taken as it stands here, without removing dot segments. The base query
        // survives only in this branch, and only if the reference has none.
        t.path = b.path;
        t.has_query = r.has_query || b.has_query;
        t.query = r.has_query ? r.query : b.query;
      } else {
        t.path = remove_dot_segments(r.path.starts_with('/') ? std::string(r.path)
                                                             : merge_paths(b, r.path));
        t.has_query = r.has_query;
        t.query = r.query;
      }
      t.has_authority = b.has_authority;
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  // The fragment comes from the reference in every case; one in the base is dropped.
  t.has_fragment = r.has_fragment;
  t.fragment = r.fragment;
  return join_url(t);
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (char c : text) {
    if (is_ascii_alpha(c) || is_digit(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Where char is signed, a byte above 0x7F would be negative and give a bad index into kHex.
      // As unsigned, 0xC3 becomes "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text, so a trailing "%2" is copied as written.
    if (c == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Skips the two digits, and decoded output is not scanned again: "%2541" becomes "%41", and
      // "%2B" gives a real "+" even when plus_as_space is set.
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace velmora::core
