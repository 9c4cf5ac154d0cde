// Which URL texts count as photos: URL acceptance, the photo-host test and the collection of photo
// URLs from img tags in service markup. Pure functions and a caller-owned streaming collector; no
// I/O and no shared state, so any thread may use them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "protocol/endpoints.h"

namespace velmora::media {

// Domain suffixes of the service's photo hosts; they are named with the other hosts in protocol.
using protocol::PHOTO_DOMAINS;

// The URL text when `value` is an http(s) URL with a host and without user information whose path
// holds no "/ac/": stripped of white space, "https:" put before a leading "//", otherwise
// unchanged. Absent for every other value (non-text included). Throws core::ValueError when the
// authority cannot be split (unpaired brackets, a bracketed host that is no IP literal).
std::optional<std::string> http_url(const core::Json& value);
std::optional<std::string> http_url(std::string_view text);
// Exact-type overloads so that string arguments do not find the Json and the string_view
// overloads equally good.
inline std::optional<std::string> http_url(const std::string& text) {
  return http_url(std::string_view(text));
}
inline std::optional<std::string> http_url(const char* text) {
  return http_url(std::string_view(text));
}

// The text (UTF-8) of the HTML5 named character reference `name` (without the "&"; legacy names
// without the final ";" are listed as such), or absent when the table has no such name.
std::optional<std::string_view> named_reference(std::string_view name);

// True when the lower-case `host` is one of PHOTO_DOMAINS or a sub-domain of one.
bool is_photo_host(std::string_view host);

// True as soon as one element of the candidate list `values` passes http_url and lies on a photo
// host (elements are tested in order). An empty list or null is false; another non-list value
// throws core::TypeError; http_url's ValueError passes through.
bool photo_candidates(const core::Json& values);

// Streaming collector of photo URLs from img start tags. It tokenizes HTML as browsers do for what
// matters here (comments, bogus comments, script and style raw text, quoted attribute values,
// character references in attribute values) but, unlike a tree builder, a repeated attribute's
// LAST occurrence counts. feed() may be called any number of times with consecutive pieces of one
// text; a tag still open after the last piece is never reported. Time is linear in the input.
class ImageParser {
 public:
  ImageParser() = default;

  // Tokenizes the next piece of the text. Throws core::ValueError (from http_url) when an img tag
  // names a URL whose authority cannot be split; the collector stays usable after the tag.
  void feed(std::string_view chunk);

  // The candidate lists found so far, one per img tag that yielded a photo URL, in text order:
  // truesrc, data-src, then src, each once.
  const std::vector<std::vector<std::string>>& photos() const { return photos_; }
  // The same as a JSON list of lists of strings.
  core::Json photos_json() const;

 private:
  enum class State : std::uint8_t {
    kData,
    kTagOpen,
    kEndTagOpen,
    kTagName,
    kBeforeAttributeName,
    kAttributeName,
    kAfterAttributeName,
    kBeforeAttributeValue,
    kAttributeValueDoubleQuoted,
    kAttributeValueSingleQuoted,
    kAttributeValueUnquoted,
    kAfterAttributeValueQuoted,
    kSelfClosingStartTag,
    kMarkupDeclarationOpen,
    kMarkupDeclarationDash,
    kCommentStart,
    kCommentStartDash,
    kComment,
    kCommentEndDash,
    kCommentEnd,
    kCommentEndBang,
    kBogusComment,
    kRawText,
    kRawTextLessThan,
    kRawTextEndTagOpen,
    kRawTextEndTagName,
  };
  // Attributes an img tag is judged by; kOther for every other name.
  enum Attribute : std::uint8_t { kClass, kId, kTrueSrc, kDataSrc, kSrc, kAttributeCount, kOther };

  // Handles one (pre-processed) character in the current state; false asks for the same character
  // to be handled again in the new state.
  bool step(char c);
  void begin_tag(bool end_tag);
  void begin_attribute();
  void append_name(char c);
  void finish_name();
  void append_value(char c);
  void finish_attribute();
  void emit_tag();
  void collect_image();

  std::vector<std::vector<std::string>> photos_;

  State state_ = State::kData;
  bool after_cr_ = false;  // a CR was read: a LF right behind it is the same line break

  // The tag being read. Names longer than any name of interest are only marked as such.
  bool end_tag_ = false;
  std::string tag_name_;
  bool tag_name_long_ = false;
  bool is_image_ = false;  // a start tag named img: its attributes are kept

  bool attribute_open_ = false;
  std::string attribute_name_;
  bool attribute_name_long_ = false;
  Attribute attribute_ = kOther;
  std::string raw_value_;  // undecoded; character references are decoded once the value is whole
  std::array<std::optional<std::string>, kAttributeCount> attributes_;

  // Raw text of script or style: the name whose end tag closes it and the end tag name read so far.
  std::string_view raw_text_end_;
  std::string end_tag_buffer_;
};

// A new collector fed the whole `html` once: its photos as a JSON list of lists of strings.
core::Json images_from_html(std::string_view html);

}  // namespace velmora::media
