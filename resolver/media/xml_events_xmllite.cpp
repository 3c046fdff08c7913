// XML events from XmlLite, the pull parser every Windows since Vista has in xmllite.dll.
// mingw-w64 ships its header but no import library, so CreateXmlReader is looked up once, from
// the system folder only (never a DLL planted beside the program). XmlLite hands out UTF-16;
// names and values are told in UTF-8, as expat tells them.
#include <windows.h>
// After windows.h, which they need.
#include <objidl.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "media/xml_events.h"

namespace tolvane::resolver {
namespace {

using CreateXmlReaderFunction = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

// Loaded on first use (C++ statics are set up once, whichever thread comes first) and kept for
// the process's life. Null where the system has no XmlLite.
CreateXmlReaderFunction CreateXmlReaderOnce() {
  static const CreateXmlReaderFunction create = []() -> CreateXmlReaderFunction {
    HMODULE module = LoadLibraryExW(L"xmllite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
      return nullptr;
    }
    const FARPROC found = GetProcAddress(module, "CreateXmlReader");
    return found == nullptr ? nullptr : std::bit_cast<CreateXmlReaderFunction>(found);
  }();
  return create;
}

// Owns one COM reference.
template <typename Interface>
class Owned {
 public:
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (pointer_ != nullptr) {
      pointer_->Release();
    }
  }
  Interface* operator->() const { return pointer_; }
  Interface& operator*() const { return *pointer_; }
  Interface* get() const { return pointer_; }
  Interface** out() { return &pointer_; }

 private:
  Interface* pointer_ = nullptr;
};

bool ToUtf8(const WCHAR* text, UINT length, std::string& out) {
  out.clear();
  if (length == 0) {
    return true;
  }
  if (length > static_cast<UINT>(INT_MAX)) {
    return false;
  }
  const int wide = static_cast<int>(length);
  const int bytes =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, wide, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) {
    return false;
  }
  out.resize(static_cast<std::size_t>(bytes));
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, wide, out.data(), bytes, nullptr,
                             nullptr) == bytes;
}

// ASCII letters alike in either case, as encoding names are compared.
template <typename Char>
bool SameLetters(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) {
    return false;
  }
  const auto lower = [](Char c) {
    return c >= Char{'A'} && c <= Char{'Z'} ? static_cast<Char>(c - Char{'A'} + Char{'a'}) : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// XmlLite converts any encoding Windows has a code page for; expat knows these only, and a
// manifest means the same on both systems.
bool KnownEncoding(IXmlReader& reader) {
  if (reader.MoveToAttributeByName(L"encoding", nullptr) != S_OK) {
    return true;  // none declared: UTF-8, or UTF-16 by the byte order mark
  }
  const WCHAR* value = nullptr;
  UINT length = 0;
  if (reader.GetValue(&value, &length) != S_OK) {
    return false;
  }
  const std::wstring_view name(value, length);
  for (const std::wstring_view known :
       {L"UTF-8", L"UTF-16", L"UTF-16BE", L"UTF-16LE", L"ISO-8859-1", L"US-ASCII"}) {
    if (SameLetters(name, known)) {
      return true;
    }
  }
  return false;
}

enum class Declares { kNothing, kNamespace, kWrongly };

constexpr std::wstring_view kXmlNamespace = L"http://www.w3.org/XML/1998/namespace";
constexpr std::wstring_view kXmlnsNamespace = L"http://www.w3.org/2000/xmlns/";

// Whether the attribute the reader is on declares a namespace, and whether as Namespaces in XML
// allows: no prefix bound to nothing, xmlns never declared, xml and the two reserved names
// bound only to each other. XmlLite on Windows refuses the rest itself, Wine's takes it.
Declares DeclaresNamespace(IXmlReader& reader) {
  const WCHAR* text = nullptr;
  UINT length = 0;
  if (reader.GetQualifiedName(&text, &length) != S_OK) {
    return Declares::kWrongly;
  }
  const std::wstring_view qualified(text, length);
  if (qualified != L"xmlns" && !qualified.starts_with(L"xmlns:")) {
    return Declares::kNothing;
  }
  if (reader.GetValue(&text, &length) != S_OK) {
    return Declares::kWrongly;
  }
  const std::wstring_view uri(text, length);
  if (qualified == L"xmlns") {
    return uri == kXmlNamespace || uri == kXmlnsNamespace ? Declares::kWrongly
                                                          : Declares::kNamespace;
  }
  const std::wstring_view prefix = qualified.substr(6);
  const bool wrong = uri.empty() || prefix == L"xmlns" || uri == kXmlnsNamespace ||
                     ((prefix == L"xml") != (uri == kXmlNamespace));
  return wrong ? Declares::kWrongly : Declares::kNamespace;
}

bool NameStart(std::uint32_t c) {
  return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
         (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool NamePart(std::uint32_t c) {
  return NameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// A name without a colon, as XML's grammar has it.
bool IsName(std::wstring_view name) {
  if (name.empty()) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    std::uint32_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(name[i + 1]) - 0xDC00);
      ++i;
    }
    if (!(i == 0 ? NameStart(c) : NamePart(c))) {
      return false;
    }
  }
  return true;
}

// The element's or attribute's name as written is a name, or two joined by one colon. Wine's
// XmlLite takes some that are not ("<-->"); Windows' and expat refuse them.
bool WellFormedName(IXmlReader& reader) {
  const WCHAR* text = nullptr;
  UINT length = 0;
  if (reader.GetQualifiedName(&text, &length) != S_OK) {
    return false;
  }
  const std::wstring_view name(text, length);
  const std::size_t colon = name.find(L':');
  if (colon == std::wstring_view::npos) {
    return IsName(name);
  }
  return IsName(name.substr(0, colon)) && IsName(name.substr(colon + 1));
}

bool LocalName(IXmlReader& reader, std::string& out) {
  const WCHAR* name = nullptr;
  UINT length = 0;
  return reader.GetLocalName(&name, &length) == S_OK && ToUtf8(name, length, out);
}

// A name in a prefix (other than xml, which is always bound) that no xmlns declares. XmlLite on
// Windows refuses it itself; Wine's takes it with no prefix and no namespace, so the name as
// written is looked at.
bool UndeclaredPrefix(IXmlReader& reader) {
  const WCHAR* text = nullptr;
  UINT length = 0;
  if (reader.GetQualifiedName(&text, &length) != S_OK) {
    return true;
  }
  const std::wstring_view name(text, length);
  const std::size_t colon = name.find(L':');
  if (colon == std::wstring_view::npos || name.substr(0, colon) == L"xml") {
    return false;
  }
  return reader.GetNamespaceUri(&text, &length) != S_OK || length == 0;
}

// The element the reader is on: its name and attributes into `texts` (name first, then name and
// value per attribute), then the views over them. An attribute twice (by namespace and local
// name) is not well-formed; Wine's XmlLite takes it, Windows' and expat refuse it.
bool ReadElement(IXmlReader& reader, std::vector<std::string>& texts,
                 std::vector<XmlAttribute>& attributes) {
  texts.assign(1, {});
  if (!WellFormedName(reader) || !LocalName(reader, texts[0])) {
    return false;
  }
  std::vector<std::pair<std::wstring, std::string>> names;
  for (HRESULT at = reader.MoveToFirstAttribute(); at == S_OK; at = reader.MoveToNextAttribute()) {
    if (!WellFormedName(reader)) {
      return false;
    }
    const Declares declares = DeclaresNamespace(reader);
    if (declares == Declares::kWrongly) {
      return false;
    }
    if (declares == Declares::kNamespace) {
      continue;
    }
    std::string name;
    std::string value;
    const WCHAR* text = nullptr;
    UINT length = 0;
    if (UndeclaredPrefix(reader) || !LocalName(reader, name) ||
        reader.GetNamespaceUri(&text, &length) != S_OK) {
      return false;
    }
    names.emplace_back(std::wstring(text, length), name);
    if (reader.GetValue(&text, &length) != S_OK || !ToUtf8(text, length, value)) {
      return false;
    }
    texts.push_back(std::move(name));
    texts.push_back(std::move(value));
  }
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    return false;
  }
  attributes.clear();
  for (std::size_t i = 1; i + 1 < texts.size(); i += 2) {
    attributes.push_back({texts[i], texts[i + 1]});
  }
  return true;
}

bool Is(HRESULT result, XmlError error) {
  return result == static_cast<HRESULT>(error);
}

// What a document's declaration gives, as views into the document.
struct Declaration {
  std::optional<std::string_view> version;
  std::optional<std::string_view> encoding;
};

// Read as far as it is name="value" pairs; XmlLite judges the rest.
Declaration ReadDeclaration(std::string_view document) {
  Declaration found;
  const std::size_t start = document.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const auto space = [&](std::size_t i) {
    return i < document.size() &&
           std::string_view(" \t\r\n").find(document[i]) != std::string_view::npos;
  };
  // "<?xml-stylesheet" is a processing instruction, no declaration.
  if (document.substr(start, 5) != "<?xml" || !space(start + 5)) {
    return found;
  }
  std::size_t i = start + 5;
  while (true) {
    while (space(i)) {
      ++i;
    }
    const std::size_t nameStart = i;
    while (i < document.size() && document[i] >= 'a' && document[i] <= 'z') {
      ++i;
    }
    const std::string_view name = document.substr(nameStart, i - nameStart);
    while (space(i)) {
      ++i;
    }
    if (name.empty() || i >= document.size() || document[i] != '=') {
      return found;
    }
    ++i;
    while (space(i)) {
      ++i;
    }
    if (i >= document.size() || (document[i] != '"' && document[i] != '\'')) {
      return found;
    }
    const std::size_t close = document.find(document[i], i + 1);
    if (close == std::string_view::npos) {
      return found;
    }
    const std::string_view value = document.substr(i + 1, close - i - 1);
    i = close + 1;
    if (name == "version") {
      found.version = value;
    } else if (name == "encoding") {
      found.encoding = value;
    }
  }
}

// expat takes any version made of letters, digits and . _ - (even none); XmlLite only "1.0"
// (Wine's "1.1" too). Such a version is read as 1.0 by both.
bool VersionExpatTakes(std::string_view version) {
  return version.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
             "0123456789_.-") == std::string_view::npos;
}

// Where the first byte of a UTF-8 document is that starts no character XML allows (a bad
// sequence, a control byte, a surrogate, U+FFFE, U+FFFF); npos for none. expat ends the read
// there; XmlLite may read on, Wine's putting U+FFFD in, so it is given the bytes before only.
std::size_t FirstNonCharacter(std::string_view text, bool ascii) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      if (lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r') {
        return i;
      }
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t code = 0;
    if (ascii) {
      return i;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return i;
    }
    if (text.size() - i < length) {
      return i;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0u) != 0x80u) {
        return i;
      }
      code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
        code == 0xFFFF) {
      return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

bool IsXmlCharacter(std::uint32_t code) {
  return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// &lt; &gt; &amp; &apos; &quot; or a reference to an XML character; with no DTD read, no other
// entity exists.
bool GoodReference(std::string_view name) {
  if (name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot") {
    return true;
  }
  if (!name.starts_with('#') || name.size() < 2) {
    return false;
  }
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) {
    return false;
  }
  std::uint32_t code = 0;
  for (const char c : digits) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    code = code * (hex ? 16 : 10) + digit;
  }
  return IsXmlCharacter(code);
}

// Where the first reference is that no XML reader may expand (&e; with no DTD, &#0;), outside
// comments, character data and instructions; npos for none. Wine's XmlLite passes references in
// text on as written and takes some in values, so the bytes from there on are not given to it.
std::size_t FirstBadReference(std::string_view text) {
  std::size_t i = 0;
  while ((i = text.find_first_of("<&", i)) != std::string_view::npos) {
    if (text[i] == '<') {
      std::string_view close;
      if (text.substr(i).starts_with("<!--")) {
        close = "-->";
      } else if (text.substr(i).starts_with("<![CDATA[")) {
        close = "]]>";
      } else if (text.substr(i).starts_with("<?")) {
        close = "?>";
      }
      if (close.empty()) {
        ++i;
        continue;
      }
      const std::size_t end = text.find(close, i + 2);
      if (end == std::string_view::npos) {
        return std::string_view::npos;
      }
      i = end + close.size();
      continue;
    }
    const std::size_t semicolon = text.find(';', i);
    if (semicolon == std::string_view::npos ||
        !GoodReference(text.substr(i + 1, semicolon - i - 1))) {
      return i;
    }
    i = semicolon + 1;
  }
  return std::string_view::npos;
}

void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A UTF-16 document (after its byte order mark) in UTF-8, up to its first unit that is no
// character (a lone surrogate, an odd byte at the end); `cut` says whether there was one.
std::string Utf16ToUtf8(std::string_view document, bool bigEndian, bool& cut) {
  const auto unit = [&](std::size_t i) {
    const auto first = static_cast<unsigned char>(document[i]);
    const auto second = static_cast<unsigned char>(document[i + 1]);
    return bigEndian ? (std::uint32_t{first} << 8) | second : (std::uint32_t{second} << 8) | first;
  };
  std::string out;
  out.reserve(document.size());
  std::size_t i = 2;
  for (; i + 1 < document.size(); i += 2) {
    std::uint32_t code = unit(i);
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 3 >= document.size() || unit(i + 2) < 0xDC00 || unit(i + 2) > 0xDFFF) {
        break;
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      break;
    }
    AppendUtf8(out, code);
  }
  cut = i < document.size();
  return out;
}

// The bytes XmlLite is given, always UTF-8: a UTF-16 or ISO-8859-1 document turned UTF-8, its
// declaration saying so (Wine's XmlLite reads neither ISO-8859-1 nor UTF-16BE; Windows' reads
// the former through a code page), a version expat takes as 1.0, and all up to the first byte
// that is no character or the first reference to none. `cut` says whether
// bytes were left out, which makes the document malformed. A line break is put after the bytes:
// white space at a document's end changes nothing (no token ends in white space), and Wine's
// XmlLite asserts, ending the process, when the input ends right after the declaration.
std::string BytesToRead(std::string_view document, bool& cut) {
  cut = false;
  const bool bigEndian = document.starts_with("\xFE\xFF");
  const bool utf16 = bigEndian || document.starts_with("\xFF\xFE");
  std::string decoded;
  if (utf16) {
    decoded = Utf16ToUtf8(document, bigEndian, cut);
    document = decoded;
  }
  // Wine's XmlLite reads a document that starts with white space as empty: it is left out
  // (after the byte order mark), unless a declaration follows, which expat refuses there.
  std::string trimmed;
  {
    const std::size_t start = document.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const std::size_t first = document.find_first_not_of(" \t\r\n", start);
    const std::string_view rest =
        document.substr(first == std::string_view::npos ? document.size() : first);
    const bool declarationNext =
        rest.starts_with("<?xml") && rest.size() > 5 &&
        std::string_view(" \t\r\n?").find(rest[5]) != std::string_view::npos;
    if (first != start && rest.starts_with('<') && !declarationNext) {
      trimmed.append(document.substr(0, start)).append(rest);
      document = trimmed;
    }
  }
  const Declaration declaration = ReadDeclaration(document);
  const std::string_view encoding = declaration.encoding.value_or("");
  const bool ascii = !utf16 && SameLetters(encoding, std::string_view("US-ASCII"));
  const bool latin = !utf16 && SameLetters(encoding, std::string_view("ISO-8859-1"));
  if (utf16) {
    // expat takes UTF-16 or the name of the order the byte order mark gave, and nothing else.
    const bool same = SameLetters(encoding, std::string_view("UTF-16")) ||
                      SameLetters(encoding, std::string_view(bigEndian ? "UTF-16BE" : "UTF-16LE"));
    if (!encoding.empty() && !same) {
      cut = true;
      return {};
    }
  } else if (!encoding.empty() && !ascii && !latin &&
             !SameLetters(encoding, std::string_view("UTF-8"))) {
    // UTF-16 declared by a document in 8-bit code units: expat refuses it at once, XmlLite
    // reads on. Any other name XmlLite is left to refuse at the declaration.
    if (SameLetters(encoding.substr(0, 6), std::string_view("UTF-16"))) {
      cut = true;
      return {};
    }
    return std::string(document);
  }
  // The declaration's values rewritten in place, in the order they stand.
  std::string bytes;
  bytes.reserve(document.size() + 8);
  std::size_t from = 0;
  const auto replace = [&](std::string_view part, std::string_view with) {
    const auto at = static_cast<std::size_t>(part.data() - document.data());
    if (at >= from) {
      bytes.append(document.substr(from, at - from)).append(with);
      from = at + part.size();
    }
  };
  if (declaration.version && *declaration.version != "1.0" &&
      VersionExpatTakes(*declaration.version)) {
    replace(*declaration.version, "1.0");
  }
  if (utf16 && declaration.encoding) {
    replace(*declaration.encoding, "UTF-8");
  }
  if (ascii && document.starts_with("\xEF\xBB\xBF")) {
    // expat reads US-ASCII after a UTF-8 byte order mark; XmlLite refuses the pair. The bytes
    // are cut at the first one past ASCII, so UTF-8 reads them alike.
    replace(*declaration.encoding, "UTF-8");
  }
  if (latin) {
    replace(*declaration.encoding, "UTF-8");
    for (const char c : document.substr(from)) {
      AppendUtf8(bytes, static_cast<unsigned char>(c));
    }
  } else {
    bytes.append(document.substr(from));
  }
  // The byte order mark is no character of the document's.
  const std::size_t mark = std::string_view(bytes).starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const std::size_t nonCharacter = FirstNonCharacter(std::string_view(bytes).substr(mark), ascii);
  const std::size_t end =
      std::min(nonCharacter == std::string_view::npos ? nonCharacter : nonCharacter + mark,
               FirstBadReference(bytes));
  if (end != std::string_view::npos) {
    cut = true;
    bytes.resize(end);
  }
  bytes += '\n';
  return bytes;
}

XmlEnd ReadWithXmlLite(std::string_view document, std::size_t deepest, XmlEvents& events) {
  const CreateXmlReaderFunction create = CreateXmlReaderOnce();
  if (create == nullptr || document.size() > UINT_MAX) {
    return XmlEnd::kMalformed;
  }
  Owned<IStream> stream;
  *stream.out() = SHCreateMemStream(reinterpret_cast<const BYTE*>(document.data()),
                                    static_cast<UINT>(document.size()));
  Owned<IXmlReader> reader;
  if (stream.get() == nullptr ||
      create(__uuidof(IXmlReader), reinterpret_cast<void**>(reader.out()), nullptr) != S_OK) {
    return XmlEnd::kMalformed;
  }
  // One level more than is told, so that the element past the bound is seen (and refused) here
  // as expat's is, whichever way XmlLite counts; its own bound is the backstop.
  const auto depthBound = static_cast<LONG_PTR>(std::min<std::size_t>(deepest, INT_MAX - 1) + 1);
  if (reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit) != S_OK ||
      reader->SetProperty(XmlReaderProperty_MaxElementDepth, depthBound) != S_OK ||
      reader->SetProperty(XmlReaderProperty_XmlResolver, 0) != S_OK ||
      reader->SetInput(stream.get()) != S_OK) {
    return XmlEnd::kMalformed;
  }
  std::vector<std::string> texts;
  std::vector<XmlAttribute> attributes;
  std::size_t depth = 0;
  bool sawRoot = false;
  XmlNodeType node = XmlNodeType_None;
  HRESULT result = S_OK;
  // Wine's XmlLite, at the end of a document whose root is open, gives the last node again and
  // again: a node of the kind and at the place of the one before is none, the input's end. Each
  // node takes at least one character, which bounds the reads should that be missed.
  std::tuple<XmlNodeType, UINT, UINT> last{XmlNodeType_None, 0, 0};
  std::size_t reads = 0;
  while ((result = reader->Read(&node)) == S_OK) {
    std::tuple<XmlNodeType, UINT, UINT> at{node, 0, 0};
    if (reader->GetLineNumber(&std::get<1>(at)) != S_OK ||
        reader->GetLinePosition(&std::get<2>(at)) != S_OK || at == last ||
        ++reads > document.size()) {
      return XmlEnd::kMalformed;
    }
    last = at;
    if (node == XmlNodeType_XmlDeclaration) {
      if (!KnownEncoding(*reader)) {
        return XmlEnd::kMalformed;
      }
    } else if (node == XmlNodeType_Element) {
      sawRoot = true;
      if (++depth > deepest) {
        return XmlEnd::kTooDeep;
      }
      // Asked before the attributes are walked: it is the element's.
      const bool empty = reader->IsEmptyElement() != FALSE;
      if (UndeclaredPrefix(*reader) || !ReadElement(*reader, texts, attributes)) {
        return XmlEnd::kMalformed;
      }
      if (!events.Start(texts[0], attributes)) {
        return XmlEnd::kStopped;
      }
      if (empty) {
        --depth;
        events.End();
      }
    } else if (node == XmlNodeType_EndElement) {
      if (depth == 0) {
        return XmlEnd::kMalformed;
      }
      --depth;
      events.End();
    }
  }
  if (result == S_FALSE) {
    // The end of the input: a document only if its root was there and closed.
    return sawRoot && depth == 0 ? XmlEnd::kComplete : XmlEnd::kMalformed;
  }
  if (Is(result, WC_E_DTDPROHIBITED) && !sawRoot) {
    return XmlEnd::kDoctype;
  }
  if (Is(result, SC_E_MAXELEMENTDEPTH)) {
    return XmlEnd::kTooDeep;
  }
  return XmlEnd::kMalformed;
}

}  // namespace

XmlEnd ReadXmlEvents(std::string_view document, std::size_t deepest, XmlEvents& events) {
  bool cut = false;
  const std::string bytes = BytesToRead(document, cut);
  const XmlEnd end = ReadWithXmlLite(bytes, deepest, events);
  return cut && end == XmlEnd::kComplete ? XmlEnd::kMalformed : end;
}

}  // namespace tolvane::resolver
