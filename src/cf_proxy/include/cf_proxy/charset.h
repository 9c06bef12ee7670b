#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cf_proxy {

// The iconv name of the decoder a WHATWG encoding label stands for (gbk and gb2312 as GB18030,
// latin1 as windows-1252, ...), or nothing for an unknown label. UTF-8 is "UTF-8".
std::optional<std::string> DecoderForLabel(std::string_view label);

// The "charset" parameter of a Content-Type value, if any.
std::optional<std::string> CharsetOf(std::string_view content_type);

// The body as UTF-8 text: a byte-order mark picks the decoder and is removed, else the
// Content-Type's charset, else UTF-8; malformed sequences become U+FFFD.
std::string DecodeBody(std::string_view body, std::string_view content_type);

}  // namespace cf_proxy
