/*
 * Turns an HTTP body into UTF-8 text. DecodeBody picks a decoder from a byte-order mark, then from
 * the Content-Type's charset parameter, then falls back to UTF-8. Labels map to iconv names
 * through a table built on first use and keyed by trimmed, lower-cased labels. UTF-8 is decoded in
 * place, with each maximal invalid subsequence replaced by U+FFFD. Every other decoder runs
 * through iconv, which emits one replacement and skips one code unit at each invalid byte, and
 * stops at a cut-short end.
 */
#include "cf_proxy/charset.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "base/ascii.h"
#include "base/utf8.h"

namespace cf_proxy {
namespace {

// The UTF-8 bytes of U+FFFD.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The white space around encoding labels and parameters in the Encoding and MIME Sniffing
// standards (no vertical tab).
constexpr std::string_view kLabelSpace = " \t\n\r\f";

std::string LowerTrimmed(std::string_view s) {
  // Trims first, then lower-cases ASCII only, so " GBK " is looked up as "gbk".
  return base::AsciiLower(base::TrimAscii(s, kLabelSpace));
}

const std::unordered_map<std::string, std::string>& Labels() {
  // Built once on the first call; C++ makes this initialisation of a function-local static
  // thread-safe.
  static const auto table = [] {
    std::unordered_map<std::string, std::string> t;
    const auto add = [&](std::string decoder, std::initializer_list<const char*> labels) {
      for (const char* l : labels) t[l] = decoder;
    };
    add("UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
                  "x-unicode20utf8"});
    add("GB18030", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80",
                    "gbk", "iso-ir-58", "x-gbk", "gb18030"});
    add("BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"});
    add("CP932", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis",
                  "windows-31j", "x-sjis"});
    add("EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"});
    add("ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"});
    add("CP949", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
                  "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"});
    add("WINDOWS-1252",
        {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
         "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
         "us-ascii", "windows-1252", "x-cp1252"});
    add("ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592",
                       "iso_8859-2", "iso_8859-2:1987", "l2", "latin2"});
    add("ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593",
                       "iso_8859-3", "iso_8859-3:1988", "l3", "latin3"});
    add("ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594",
                       "iso_8859-4", "iso_8859-4:1988", "l4", "latin4"});
    add("ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5",
                       "iso88595", "iso_8859-5", "iso_8859-5:1988"});
    add("ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic",
                       "ecma-114", "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127",
                       "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"});
    add("ISO-8859-7",
        {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
         "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"});
    add("ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e",
                       "iso-ir-138", "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988",
                       "visual", "csiso88598i", "iso-8859-8-i", "logical"});
    add("WINDOWS-1254",
        {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
         "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"});
    add("ISO-8859-10",
        {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"});
    add("WINDOWS-874",
        {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"});
    add("ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"});
    add("ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"});
    add("ISO-8859-15",
        {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"});
    add("ISO-8859-16", {"iso-8859-16"});
    // Seven Windows code pages each take three label forms; 1251 gives "windows-1251", "cp1251"
    // and "x-cp1251", all mapped to "WINDOWS-1251".
    for (int n : {1250, 1251, 1253, 1255, 1256, 1257, 1258}) {
      t["windows-" + std::to_string(n)] = "WINDOWS-" + std::to_string(n);
      t["cp" + std::to_string(n)] = "WINDOWS-" + std::to_string(n);
      t["x-cp" + std::to_string(n)] = "WINDOWS-" + std::to_string(n);
    }
    add("KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"});
    add("KOI8-U", {"koi8-ru", "koi8-u"});
    add("UTF-16BE", {"unicodefffe", "utf-16be"});
    add("UTF-16LE",
        {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"});
    return t;
  }();
  return table;
}

// UTF-8 with every maximal invalid subsequence replaced by one U+FFFD.
std::string DecodeUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    // The sequence's length covers either a well-formed character, which is copied, or an invalid
    // run, which becomes one replacement; in "ok\xff\xfe!" each of the two bad bytes is its own
    // run.
    const base::Utf8Sequence sequence = base::NextUtf8Sequence(in, i);
    if (sequence.well_formed) {
      out.append(in.substr(i, sequence.length));
    } else {
      out.append(kReplacement);
    }
    i += sequence.length;
  }
  return out;
}

std::string DecodeWithIconv(std::string_view in, const std::string& decoder) {
  iconv_t cd = iconv_open("UTF-8", decoder.c_str());
  // When iconv lacks the decoder, the bytes are decoded as UTF-8 rather than failing.
  if (cd == reinterpret_cast<iconv_t>(-1)) return DecodeUtf8(in);
  // A bad UTF-16 unit skips two bytes; every other decoder skips one.
  const std::size_t unit = decoder.starts_with("UTF-16") ? 2 : 1;
  std::string out;
  char buffer[4096];
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    char* dst = buffer;
    std::size_t room = sizeof buffer;
    // iconv advances src/left and dst/room as it converts, and the next line keeps whatever was
    // written before any stop.
    const std::size_t rc = iconv(cd, &src, &left, &dst, &room);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means the 4096-byte buffer filled up, so the loop runs again with an empty
    // buffer.
    if (errno == E2BIG) continue;
    // One replacement per stop: for an invalid sequence (EILSEQ) and also for an incomplete tail
    // (EINVAL).
    out.append(kReplacement);
    if (errno == EINVAL) break;  // cut short at the end
    // For GBK "\xc4\xe3\xff", the first two bytes convert, 0xFF stops iconv and is skipped, and
    // the converter's state is reset before converting continues.
    const std::size_t skip = std::min(unit, left);
    src += skip;
    left -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any shift state.
  char* dst = buffer;
  std::size_t room = sizeof buffer;
  iconv(cd, nullptr, nullptr, &dst, &room);
  out.append(buffer, static_cast<std::size_t>(dst - buffer));
  iconv_close(cd);
  return out;
}

}  // namespace

std::optional<std::string> DecoderForLabel(std::string_view label) {
  const auto& labels = Labels();
  auto it = labels.find(LowerTrimmed(label));
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> CharsetOf(std::string_view content_type) {
  // Walks each ';'-separated parameter after the media type; parameters without '=' are skipped,
  // and the first one named charset wins.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view param = content_type.substr(pos + 1);
    const auto next = param.find(';');
    std::string_view item = param.substr(0, next);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && LowerTrimmed(item.substr(0, eq)) == "charset") {
      std::string value = LowerTrimmed(item.substr(eq + 1));
      // Quotes come off after trimming, so "\"gb2312\"" becomes gb2312, and spaces inside the
      // quotes stay.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    // Moves pos to the next ';' in the whole text; npos ends the loop.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

std::string DecodeBody(std::string_view body, std::string_view content_type) {
  std::string decoder = "UTF-8";
  // The marks are checked before the charset, so a mark overrides it; the UTF-8 mark is just
  // removed, since UTF-8 is already the default.
  if (body.starts_with("\xEF\xBB\xBF")) {
    body.remove_prefix(3);
  } else if (body.starts_with("\xFE\xFF")) {
    body.remove_prefix(2);
    decoder = "UTF-16BE";
  } else if (body.starts_with("\xFF\xFE")) {
    body.remove_prefix(2);
    decoder = "UTF-16LE";
  } else if (auto charset = CharsetOf(content_type)) {
    // An unknown charset leaves the decoder at UTF-8.
    if (auto named = DecoderForLabel(*charset)) decoder = *named;
  }
  // UTF-8 never goes through iconv.
  if (decoder == "UTF-8") return DecodeUtf8(body);
  return DecodeWithIconv(body, decoder);
}

}  // namespace cf_proxy
