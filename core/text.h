// Text as the system counts it: UTF-8 bytes read as code points. White space is Unicode white
// space as Python's str.strip() knows it; cutting and counting work on characters, not bytes.
// Also the HTML escape used by every HTML the system writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::core {

// Decodes the code point at `pos` and advances `pos` past it. Invalid or truncated sequences
// read as U+FFFD, consuming one maximal invalid subpart (as Python's "replace" decoder does).
// `pos` must lie before the end (at or past it, 0 is returned and `pos` stays).
char32_t next_code_point(std::string_view text, std::size_t& pos);
// Appends the UTF-8 form of `cp` (surrogates and values above U+10FFFF as U+FFFD).
void append_utf8(std::string& out, char32_t cp);
// True when `text` is valid UTF-8 (no surrogates, nothing above U+10FFFF, shortest forms only).
bool is_valid_utf8(std::string_view text);
// `bytes` with every invalid sequence replaced by U+FFFD, as bytes.decode("utf-8", "replace").
std::string sanitize_utf8(std::string_view bytes);

// Number of code points.
std::size_t char_count(std::string_view text);
// The first `n` code points of `text`.
std::string cut(std::string_view text, std::size_t n);

// Python's str.isspace() for one code point.
bool is_space(char32_t cp);
// Unicode letter or digit (general categories L* and Nd/Nl/No), as Python's str.isalnum().
bool is_alnum(char32_t cp);
// Unicode letter (general categories L*), as Python's str.isalpha().
bool is_alpha(char32_t cp);

// White space stripped from both ends / the start / the end, as Python's str.strip() and kin.
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);

// True when `text` is not empty and every byte is an ASCII decimal digit 0-9 (other Unicode
// digits do not count: QQ numbers, emoji codes and account folders are ASCII).
bool all_digits(std::string_view text);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// & → &amp; first, then < &lt;, > &gt;, " &quot;, ' &#x27; (element text and attribute values).
std::string html_escape(std::string_view text);

}  // namespace velmora::core
