/*
 * Table tests for DecodeBody across charsets, byte-order marks and malformed input, for label
 * lookup and charset parsing, and for ReasonPhrase on known and unknown codes. Each row pairs raw
 * body bytes and a Content-Type with the expected UTF-8. The rows show gbk and gb2312 decoding
 * through GB18030, latin1 following windows-1252, and a truncated UTF-8 tail under an unknown
 * charset becoming a single U+FFFD.
 */
#include "cf_proxy/charset.h"

#include <gtest/gtest.h>

#include "cf_proxy/reason_phrase.h"

namespace cf_proxy {
namespace {

TEST(DecodeBodyTest, ByCharsetByteOrderMarkOrUtf8) {
  struct Case {
    std::string body;
    const char* content_type;
    std::string text;
  };
  const Case cases[] = {
      {"\xc4\xe3\xba\xc3", "text/plain; charset=GBK", "你好"},
      {"\xc4\xe3\xba\xc3", "text/plain;charset=\"gb2312\"", "你好"},
      {"\x81\x30\x81\x30", "text/plain; charset=gb18030", "\xc2\x80"},
      {"\x82\xa0", "text/plain; charset=shift_jis", "あ"},
      {"\xa4\xa2", "text/plain; charset=euc-jp", "あ"},
      {"\xb0\xa1", "text/plain; charset=euc-kr", "가"},
      {"caf\xe9", "text/plain; charset=iso-8859-1", "café"},
      {"\x80", "text/plain; charset=latin1", "€"},
      {"\xe0", "text/plain; charset=iso-8859-5", "р"},
      {"\xc0", "text/plain; charset=windows-1251", "А"},
      {"\xc1", "text/plain; charset=koi8-r", "а"},
      {std::string("h\0i\0", 4), "text/plain; charset=utf-16le", "hi"},
      {std::string("\0h\0i", 4), "text/plain; charset=utf-16be", "hi"},
      // A byte-order mark overrides the charset and is removed.
      {"\xef\xbb\xbf{\"a\":1}", "application/json; charset=gbk", "{\"a\":1}"},
      {std::string("\xff\xfeh\0", 4), "text/plain", "h"},
      {std::string("\xfe\xff\0h", 4), "text/plain; charset=utf-8", "h"},
      // Malformed bytes become U+FFFD; no or unknown charset is UTF-8.
      {"ok\xff\xfe!", "", "ok\xef\xbf\xbd\xef\xbf\xbd!"},
      {"\xe4\xbd", "text/plain; charset=no-such", "\xef\xbf\xbd"},
      {"\xc4\xe3\xff", "text/plain; charset=gbk", "你\xef\xbf\xbd"},
      {"", "text/plain; charset=gbk", ""},
      {"plain", "text/plain", "plain"},
  };
  // The Content-Type is printed with each failure to tell the rows apart; the row with an empty
  // header prints blank.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBody(c.body, c.content_type), c.text) << c.content_type;
  }
  // Big5 is checked outside the table, through the BIG5-HKSCS decoder.
  EXPECT_EQ(DecodeBody("\xa4\xa4", "text/html; charset=big5"), "中");
}

TEST(DecodeBodyTest, LabelsAndCharsetParameter) {
  // Surrounding spaces are trimmed and letter case folded before the lookup.
  EXPECT_EQ(DecoderForLabel(" GBK "), "GB18030");
  EXPECT_EQ(DecoderForLabel("gb2312"), "GB18030");
  EXPECT_EQ(DecoderForLabel("windows-1250"), "WINDOWS-1250");
  // iso-8859-9 maps to WINDOWS-1254, as the label table sends it, not to ISO-8859-9.
  EXPECT_EQ(DecoderForLabel("iso-8859-9"), "WINDOWS-1254");
  // A label missing from the table gives nothing.
  EXPECT_EQ(DecoderForLabel("utf-7"), std::nullopt);
  // Earlier parameters are skipped, the name matches in any case, and the value comes back
  // lower-cased and unquoted.
  EXPECT_EQ(CharsetOf("text/html; q=1; Charset=\"UTF-8\""), "utf-8");
  // With no ';' there are no parameters to search.
  EXPECT_EQ(CharsetOf("text/html"), std::nullopt);
}

TEST(ReasonPhraseTest, StandardPhrasesElseUnknown) {
  // The codes expected as "Unknown" include 418 and 599, which lie inside the usual range, as well
  // as 999 outside it.
  const std::pair<int, const char*> cases[] = {{200, "OK"},
                                               {201, "Created"},
                                               {301, "Moved Permanently"},
                                               {404, "Not Found"},
                                               {413, "Content Too Large"},
                                               {418, "Unknown"},
                                               {429, "Too Many Requests"},
                                               {500, "Internal Server Error"},
                                               {599, "Unknown"},
                                               {999, "Unknown"}};
  for (const auto& [status, text] : cases) EXPECT_EQ(ReasonPhrase(status), text) << status;
}

}  // namespace
}  // namespace cf_proxy
