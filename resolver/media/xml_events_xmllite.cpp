// XML events from XmlLite, the pull parser every Windows since Vista has in xmllite.dll.
// mingw-w64 ships its header but no import library, so CreateXmlReader is looked up once, from
// the system folder only (never a DLL planted beside the program). XmlLite hands out UTF-16;
// names and values are told in UTF-8, as expat tells them.
#include <windows.h>
// After windows.h, which they need.
#include <objidl.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <bit>
#include <climits>
#include <string>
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

bool SameLetters(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; };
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

bool IsNamespaceDeclaration(IXmlReader& reader) {
  const WCHAR* name = nullptr;
  UINT length = 0;
  if (reader.GetQualifiedName(&name, &length) != S_OK) {
    return false;
  }
  const std::wstring_view qualified(name, length);
  return qualified == L"xmlns" || qualified.starts_with(L"xmlns:");
}

bool LocalName(IXmlReader& reader, std::string& out) {
  const WCHAR* name = nullptr;
  UINT length = 0;
  return reader.GetLocalName(&name, &length) == S_OK && ToUtf8(name, length, out);
}

// The element the reader is on: its name and attributes into `texts` (name first, then name and
// value per attribute), then the views over them.
bool ReadElement(IXmlReader& reader, std::vector<std::string>& texts,
                 std::vector<XmlAttribute>& attributes) {
  texts.assign(1, {});
  if (!LocalName(reader, texts[0])) {
    return false;
  }
  for (HRESULT at = reader.MoveToFirstAttribute(); at == S_OK; at = reader.MoveToNextAttribute()) {
    if (IsNamespaceDeclaration(reader)) {
      continue;
    }
    std::string name;
    std::string value;
    const WCHAR* text = nullptr;
    UINT length = 0;
    if (!LocalName(reader, name) || reader.GetValue(&text, &length) != S_OK ||
        !ToUtf8(text, length, value)) {
      return false;
    }
    texts.push_back(std::move(name));
    texts.push_back(std::move(value));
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

}  // namespace

XmlEnd ReadXmlEvents(std::string_view document, std::size_t deepest, XmlEvents& events) {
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
  while ((result = reader->Read(&node)) == S_OK) {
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
      if (!ReadElement(*reader, texts, attributes)) {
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

}  // namespace tolvane::resolver
