/*
 * Feeds raw reply text to decode_response and compares either the decoded value, printed as
 * one-line JSON, or the text, code and remote message of the ProtocolError it throws. Two helpers
 * turn both outcomes into plain strings, so most tests are tables of input and expected output.
 * The last test calls replace_undefined directly, on text that need not be a whole reply.
 */
#include "protocol/decode.h"

#include <string>

#include <gtest/gtest.h>

#include "core/json.h"

namespace velmora::protocol {
namespace {

using core::dump_line;

// Comparing the printed line checks member order and number spelling as well as values. A
// ProtocolError is not caught here, so an unexpected refusal fails the test.
std::string decoded(std::string_view text) {
  return dump_line(decode_response(text));
}

// A text that decodes yields "(no failure)", which no table expects, so it shows up as a mismatch.
// Only ProtocolError is caught: any other exception type fails the test.
std::string failure(std::string_view text) {
  try {
    decode_response(text);
  } catch (const ProtocolError& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(DecodeResponse, AcceptsObjectsAndCallbackEnvelopes) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {" \n\t\xef\xbb\xbf{\"a\": 1}\n", R"({"a": 1})"},
      {"\xe3\x80\x80{\"a\": 1}\xc2\xa0", R"({"a": 1})"},  // U+3000 and U+00A0 are white space
      {R"(_preloadCallback({"code": 0, "total": 3});)", R"({"code": 0, "total": 3})"},
      {R"(_preloadCallback({"code": 0}))", R"({"code": 0})"},
      {"_preloadCallback \t({\"a\": 1})  ;", R"({"a": 1})"},
      {"cb(\n{\"a\": 1}\n)", R"({"a": 1})"},
      {R"(a.b$c_1({"t": "x)y"});)", R"({"t": "x)y"})"},
      {"回调函数({\"a\": 1})", R"({"a": 1})"},  // Unicode letters count in the name
      {R"(cb({'nick': '小明', id: 7,}))", R"({"nick": "小明", "id": 7})"},
      {R"(cb({"total": undefined, "s": "undefined", 'q': 'un\'undefined'}))",
       R"({"total": null, "s": "undefined", "q": "un'undefined"})"},
      {R"({"a": [undefined, undefinedx, 1]})", "(unreadable)"},
      {R"({undefined: 1})", R"({"undefined": 1})"},  // a JSON5 member name, not a value
  };
  // "(unreadable)" marks a row that must fail with kUnreadable. It is used for `undefinedx`, which
  // is not the whole word `undefined`, so it stays a bare word and the parse fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.want == "(unreadable)") {
      EXPECT_EQ(failure(c.text), kUnreadable);
    } else {
      EXPECT_EQ(decoded(c.text), c.want);
    }
  }
}

TEST(DecodeResponse, RejectsWhatIsNotADataPage) {
  // The expected error depends on how far the text gets. Without the shape of an object or a
  // callback call it is kNotDataPage, a call around an array, string or null is kBadStructure, and
  // a right beginning with broken JSON inside is kUnreadable.
  struct Case {
    std::string text;
    std::string_view want;
  } cases[] = {
      {"\xef\xbb\xbf {\"a\": 1}", kNotDataPage},  // a blank after the byte order mark stays
      {"<!DOCTYPE html><html><body>请登录</body></html>", kNotDataPage},
      {"", kNotDataPage},
      {"   ", kNotDataPage},
      {"[1, 2]", kNotDataPage},
      {"cb({\"a\": 1}) x", kNotDataPage},
      {"cb({\"a\": 1});;", kNotDataPage},
      {"(1)", kNotDataPage},
      {"cb[1]", kNotDataPage},
      {"cb([1, 2])", kBadStructure},
      {"cb(\"text\")", kBadStructure},
      {"cb(null)", kBadStructure},
      {"cb({\"a\": )", kUnreadable},
      {"{\"a\": 1", kUnreadable},
      {"{\"a\": \"\\u12", kUnreadable},
      {"{\"a\": \"\\", kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure(c.text), c.want);
  }
}

// A missing code, 0, "0", 0.0, -0.0 and false all count as success, while the string "0.0", null
// and true are refusals. The row with code -1 also shows that what() leaves the server's own
// message out.
TEST(DecodeResponse, RefusalsCarryCodeAndRemoteMessage) {
  struct Case {
    std::string text;
    bool refused;
    std::string code;  // one-line JSON of the carried code
    std::string message;
  } cases[] = {
      {R"({"code": 0})", false, "", ""},
      {R"({"code": "0"})", false, "", ""},
      {R"({"code": 0.0})", false, "", ""},
      {R"({"code": -0.0})", false, "", ""},
      {R"({"code": false})", false, "", ""},
      {R"({"data": 1})", false, "", ""},
      {R"({"code": "0.0"})", true, R"("0.0")", "QQ 接口拒绝请求（code=0.0），已保存内容仍会导出"},
      {R"({"code": -1, "message": "请先登录"})", true, "-1",
       "QQ 接口拒绝请求（code=-1），已保存内容仍会导出"},
      {R"({"code": null})", true, "null", "QQ 接口拒绝请求（code=null），已保存内容仍会导出"},
      {R"({"code": true})", true, "true", "QQ 接口拒绝请求（code=true），已保存内容仍会导出"},
      {R"({"code": 1.5})", true, "1.5", "QQ 接口拒绝请求（code=1.5），已保存内容仍会导出"},
      // The message echoes a long code only in part; the error still carries all of it.
      {R"({"code": ")" + std::string(100'000, '9') + R"("})", true,
       "\"" + std::string(100'000, '9') + "\"",
       "QQ 接口拒绝请求（code=" + std::string(32, '9') + "…），已保存内容仍会导出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.refused) {
      EXPECT_NO_THROW(decode_response(c.text));
      continue;
    }
    try {
      decode_response(c.text);
      // Without this line a reply that decodes would skip the checks in the handler and the row
      // would pass.
      ADD_FAILURE() << "no refusal";
    } catch (const ProtocolError& e) {
      EXPECT_TRUE(e.is_refusal());
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(dump_line(e.code()), c.code);
    }
  }
}

TEST(DecodeResponse, RemoteMessageFallsBackToMsgAndIsCutTo200Characters) {
  std::string long_msg;
  for (int i = 0; i < 300; ++i) long_msg += "限";
  const auto remote = [](const std::string& text) {
    try {
      decode_response(text);
    } catch (const ProtocolError& e) {
      return e.remote_message();
    }
    return std::string("(no failure)");
  };
  // The limit counts characters, not bytes: each of these characters takes three bytes in UTF-8,
  // so 200 of them are 600 bytes.
  EXPECT_EQ(remote(R"({"code": -3000, "msg": ")" + long_msg + "\"}"), long_msg.substr(0, 600));
  // An empty message or a message of 0 counts as absent, so msg is used, and a numeric msg of 12
  // becomes the text "12".
  EXPECT_EQ(remote(R"({"code": 5, "message": "", "msg": "太频繁"})"), "太频繁");
  EXPECT_EQ(remote(R"({"code": 5, "message": 0, "msg": 12})"), "12");
  EXPECT_EQ(remote(R"({"code": 5})"), "");
  EXPECT_EQ(remote(R"({"code": 5, "message": "先", "msg": "后"})"), "先");
}

TEST(DecodeResponse, HostileInputEndsInProtocolError) {
  // Nesting this deep could exhaust the stack of a parser that recurses without a limit, so the
  // decoder has to give up with an ordinary error.
  const std::string deep(100000, '[');
  EXPECT_EQ(failure("{\"a\": " + deep), kUnreadable);
  EXPECT_EQ(failure("cb(" + deep + ")"), kUnreadable);
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\":";
  EXPECT_EQ(failure(deep_objects), kUnreadable);
  // Invalid UTF-8 reaches the decoder replaced by U+FFFD; raw bytes still fail cleanly.
  EXPECT_EQ(failure("{\"a\": \"\xff\xfe\"}"), kUnreadable);
  EXPECT_EQ(decoded("{\"a\": \"\xef\xbf\xbd\"}"), "{\"a\": \"\xef\xbf\xbd\"}");
}

TEST(DecodeResponse, LargeReplyDecodes) {
  std::string text = "_preloadCallback({\"code\": 0, \"msglist\": [";
  while (text.size() < 10 * 1024 * 1024) text += "{\"tid\": \"abc\", \"content\": 'x'},";
  // The trailing comma, the single quotes and `undefined` are not strict JSON, so the lenient
  // reading is tested at this size too. Each item is 31 bytes, which gives over 300,000 items.
  text += "], \"total\": undefined});";
  const core::Json value = decode_response(text);
  EXPECT_TRUE(value["total"].is_null());
  EXPECT_GT(value["msglist"].size(), 100000u);
}

TEST(ReplaceUndefined, OnlyBareWordsOutsideStrings) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"undefined", "null"},
      {"[undefined,undefined]", "[null,null]"},
      {"xundefined undefined_ undefined1 _undefined",
       "xundefined undefined_ undefined1 _undefined"},
      {"éundefined", "éundefined"},  // a Unicode letter before the word joins it
      {R"("undefined" 'undefined' "a\"undefined")", R"("undefined" 'undefined' "a\"undefined")"},
      {R"('it\'s' undefined)", R"('it\'s' null)"},
      {"\"unterminated undefined", "\"unterminated undefined"},
  };
  // An unclosed string runs to the end of the text, so the word inside it stays.
  for (const auto& c : cases) EXPECT_EQ(replace_undefined(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmora::protocol
