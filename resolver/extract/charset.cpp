/*
 * Names a page's encoding and turns its bytes into well-formed UTF-8. Detection tries the sources
 * of a declaration in order of precedence and passes each declared label through one table, so an
 * unknown label simply lets the next source speak. Decoding takes the resulting name, converts
 * through iconv unless it is UTF-8, and ends in the same UTF-8 repair on every path. Detection
 * leaves the byte order mark in the body, and decoding removes it.
 */
#include "extract/charset.h"

#include <gumbo.h>

#include <array>
#include <memory>
#include <utility>

#include "convert_iconv.h"
#include "extract/extract_common.h"
#include "url/url.h"

namespace tolvane::resolver {
namespace {

// Strips quotes as well as spaces from both ends, so a quoted label matches the table; text made
// only of these gives an empty view.
std::string_view Trim(std::string_view text) {
  static constexpr std::string_view kSpace = " \t\r\n\f\"'";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) {
    return {};
  }
  const std::size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

// The value after "charset=" in a Content-Type value or a meta content attribute.
std::string CharsetParameter(std::string_view value) {
  const std::string lower = LowerAscii(value);
  const std::size_t at = lower.find("charset");
  if (at == std::string::npos) {
    return {};
  }
  // Skips the seven letters of "charset"; blanks may stand before the "=", but anything else there
  // means no parameter.
  std::size_t i = at + 7;
  while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) {
    ++i;
  }
  if (i >= lower.size() || lower[i] != '=') {
    return {};
  }
  std::string_view rest = std::string_view(lower).substr(i + 1);
  rest = Trim(rest);
  // Trimming reaches only the outer ends, so a closing quote inside is cut here: `"gb2312"; x`
  // becomes `gb2312"; x` and then `gb2312`. With no delimiter the whole rest is the value.
  const std::size_t end = rest.find_first_of(";, \t\"'");
  return std::string(rest.substr(0, end));
}

// Walks the tree depth first and returns the first declaration whose label the table knows. The
// recursion stays shallow because DetectEncoding hands over a tree parsed from at most 1024 bytes.
// Template nodes are of another type, so their contents are passed over.
std::string FindMetaCharset(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT) {
    return {};
  }
  const GumboElement& element = node->v.element;
  if (element.tag == GUMBO_TAG_META) {
    if (const GumboAttribute* charset = gumbo_get_attribute(&element.attributes, "charset")) {
      const std::string name = EncodingForLabel(Trim(charset->value));
      if (!name.empty()) {
        // An unknown label does not end the search: the same element's http-equiv form is tried
        // next, then the elements after it.
        return name;
      }
    }
    const GumboAttribute* equiv = gumbo_get_attribute(&element.attributes, "http-equiv");
    const GumboAttribute* content = gumbo_get_attribute(&element.attributes, "content");
    if (equiv != nullptr && content != nullptr &&
        LowerAscii(Trim(equiv->value)) == "content-type") {
      const std::string name = EncodingForLabel(CharsetParameter(content->value));
      if (!name.empty()) {
        return name;
      }
    }
  }
  for (unsigned i = 0; i < element.children.length; ++i) {
    std::string found = FindMetaCharset(static_cast<const GumboNode*>(element.children.data[i]));
    if (!found.empty()) {
      return found;
    }
  }
  return {};
}

// The UTF-8 bytes of `bytes` with every ill-formed sequence replaced by U+FFFD, one for each
// byte that starts no well-formed sequence. glibc's iconv is no help here: reading "UTF-8" it
// passes sequences above U+10FFFF (leads F5 to F7) through unchanged.
std::string ReplaceInvalidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte only suggests a length; IsUtf8 decides. A stray continuation byte gets 2 here
    // and fails that check.
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const std::string_view sequence = bytes.substr(i, length);
    // substr shortens at the end of the input, so the size test catches a character cut off there.
    if (sequence.size() == length && IsUtf8(sequence)) {
      out.append(sequence);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, not by the suggested length, so good text after a broken lead
      // survives: E2 82 41 gives two U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string EncodingForLabel(std::string_view label) {
  // Keys must be in lower case, since the label is lowered before the comparison. The array size
  // must equal the number of rows: a larger one would leave empty pairs at the end.
  static const std::array<std::pair<std::string_view, std::string_view>, 58> kLabels = {{
      {"utf-8", "UTF-8"},
      {"utf8", "UTF-8"},
      {"unicode-1-1-utf-8", "UTF-8"},
      {"gbk", "GB18030"},
      {"gb2312", "GB18030"},
      {"gb_2312", "GB18030"},
      {"gb_2312-80", "GB18030"},
      {"gb18030", "GB18030"},
      {"x-gbk", "GB18030"},
      {"chinese", "GB18030"},
      {"csgb2312", "GB18030"},
      {"iso-ir-58", "GB18030"},
      {"big5", "BIG5-HKSCS"},
      {"big5-hkscs", "BIG5-HKSCS"},
      {"cn-big5", "BIG5-HKSCS"},
      {"csbig5", "BIG5-HKSCS"},
      {"x-x-big5", "BIG5-HKSCS"},
      {"shift_jis", "CP932"},
      {"shift-jis", "CP932"},
      {"sjis", "CP932"},
      {"ms_kanji", "CP932"},
      {"csshiftjis", "CP932"},
      {"windows-31j", "CP932"},
      {"x-sjis", "CP932"},
      {"ms932", "CP932"},
      {"euc-jp", "EUC-JP"},
      {"iso-2022-jp", "ISO-2022-JP"},
      {"euc-kr", "CP949"},
      {"ks_c_5601-1987", "CP949"},
      {"windows-949", "CP949"},
      {"windows-1250", "WINDOWS-1250"},
      {"windows-1251", "WINDOWS-1251"},
      {"windows-1252", "WINDOWS-1252"},
      {"windows-1253", "WINDOWS-1253"},
      {"windows-1254", "WINDOWS-1254"},
      {"windows-1255", "WINDOWS-1255"},
      {"windows-1256", "WINDOWS-1256"},
      {"windows-1257", "WINDOWS-1257"},
      {"windows-1258", "WINDOWS-1258"},
      {"cp1250", "WINDOWS-1250"},
      {"cp1251", "WINDOWS-1251"},
      {"cp1252", "WINDOWS-1252"},
      // Browsers read Latin-1 and ASCII labels as windows-1252.
      {"iso-8859-1", "WINDOWS-1252"},
      {"iso8859-1", "WINDOWS-1252"},
      {"latin1", "WINDOWS-1252"},
      {"l1", "WINDOWS-1252"},
      {"us-ascii", "WINDOWS-1252"},
      {"ascii", "WINDOWS-1252"},
      {"iso-8859-2", "ISO-8859-2"},
      {"iso-8859-5", "ISO-8859-5"},
      {"iso-8859-7", "ISO-8859-7"},
      {"iso-8859-15", "ISO-8859-15"},
      {"koi8-r", "KOI8-R"},
      {"koi8-u", "KOI8-U"},
      {"utf-16le", "UTF-16LE"},
      {"utf-16", "UTF-16LE"},
      {"utf-16be", "UTF-16BE"},
      {"iso-8859-9", "WINDOWS-1254"},
  }};
  const std::string key = LowerAscii(Trim(label));
  for (const auto& [name, encoding] : kLabels) {
    if (name == key) {
      return std::string(encoding);
    }
  }
  return {};
}

std::string DetectEncoding(std::string_view contentType, std::string_view body) {
  // Marks are compared before any label is read, so they override a header that says otherwise. A
  // body shorter than the mark just fails to match.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    return "UTF-8";
  }
  if (body.substr(0, 2) == "\xFF\xFE") {
    return "UTF-16LE";
  }
  if (body.substr(0, 2) == "\xFE\xFF") {
    return "UTF-16BE";
  }
  std::string fromHeader = EncodingForLabel(CharsetParameter(contentType));
  if (!fromHeader.empty()) {
    return fromHeader;
  }
  // Parsing only the head keeps detection cheap on long pages; the full parse has to wait until
  // the text is decoded.
  const std::string head(body.substr(0, 1024));
  const detail::GumboOutputPtr parsed = detail::ParseHtml(head);
  if (parsed) {
    std::string fromMeta = FindMetaCharset(parsed->root);
    // A page cannot declare itself UTF-16 from inside: its bytes already read as ASCII.
    if (!fromMeta.empty()) {
      // The prefix test covers both byte orders, UTF-16LE and UTF-16BE.
      return fromMeta.rfind("UTF-16", 0) == 0 ? "UTF-8" : fromMeta;
    }
  }
  return "UTF-8";
}

std::string DecodeToUtf8(std::string_view body, const std::string& encoding) {
  // UTF-8 input skips iconv and is repaired directly.
  if (encoding == "UTF-8" || encoding.empty()) {
    if (body.substr(0, 3) == "\xEF\xBB\xBF") {
      body.remove_prefix(3);
    }
    return ReplaceInvalidUtf8(body);
  }
  // Only the mark of the named byte order is dropped; with the order given explicitly, iconv would
  // keep it as a U+FEFF character at the start of the text.
  if ((encoding == "UTF-16LE" && body.substr(0, 2) == "\xFF\xFE") ||
      (encoding == "UTF-16BE" && body.substr(0, 2) == "\xFE\xFF")) {
    body.remove_prefix(2);
  }
  Iconv converter("UTF-8", encoding.c_str());
  // When iconv cannot open the encoding, ASCII text still comes through whole and other bytes
  // survive where they form valid UTF-8.
  if (!converter.Valid()) {
    return ReplaceInvalidUtf8(body);
  }
  // Each byte that starts no character of the encoding (or a character cut off by the end)
  // becomes one U+FFFD, and the conversion goes on after it.
  const std::string out = converter.Lenient(
      body, [](unsigned char /*byte*/, std::string& text) { text += "\xEF\xBF\xBD"; });
  // The converter's output is checked again, so callers get well-formed UTF-8 whatever iconv let
  // through.
  return ReplaceInvalidUtf8(out);
}

}  // namespace tolvane::resolver
