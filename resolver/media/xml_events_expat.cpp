// XML events from expat, read namespace-aware: expat then joins a name's namespace and local
// part with kSeparator, refuses a prefix never declared and keeps namespace declarations to
// itself, as XmlLite does on Windows.
#include "media/xml_events.h"

#include <expat.h>

#include <climits>
#include <memory>
#include <vector>

namespace tolvane::resolver {
namespace {

// No character XML allows in a namespace name, so the local name is what follows the last one.
constexpr XML_Char kSeparator = '\x01';

std::string_view LocalName(const XML_Char* name) {
  const std::string_view text(name);
  const std::size_t separator = text.rfind(kSeparator);
  return separator == std::string_view::npos ? text : text.substr(separator + 1);
}

struct Reader {
  XML_Parser parser = nullptr;
  XmlEvents* events = nullptr;
  std::size_t deepest = 0;
  std::size_t depth = 0;
  std::vector<XmlAttribute> attributes;
  XmlEnd end = XmlEnd::kComplete;
  // expat still tells the end of an empty element whose start stopped it: nothing is told
  // after the stop.
  bool stopped = false;

  void Stop(XmlEnd why) {
    end = why;
    stopped = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* reader = static_cast<Reader*>(data);
  if (reader->stopped) {
    return;
  }
  if (++reader->depth > reader->deepest) {
    reader->Stop(XmlEnd::kTooDeep);
    return;
  }
  reader->attributes.clear();
  for (int i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
    reader->attributes.push_back({LocalName(attributes[i]), attributes[i + 1]});
  }
  if (!reader->events->Start(LocalName(name), reader->attributes)) {
    reader->Stop(XmlEnd::kStopped);
  }
}

void XMLCALL EndElement(void* data, const XML_Char* /*name*/) {
  auto* reader = static_cast<Reader*>(data);
  if (reader->stopped) {
    return;
  }
  --reader->depth;
  reader->events->End();
}

// expat would read the declarations (and expand their entities) past this handler: stopping
// here means none is ever read.
void XMLCALL StartDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Reader*>(data)->Stop(XmlEnd::kDoctype);
}

struct ParserDeleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

XmlEnd ReadXmlEvents(std::string_view document, std::size_t deepest, XmlEvents& events) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS(nullptr, kSeparator));
  if (!parser) {
    return XmlEnd::kMalformed;
  }
  Reader reader;
  reader.parser = parser.get();
  reader.events = &events;
  reader.deepest = deepest;
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), &StartElement, &EndElement);
  XML_SetStartDoctypeDeclHandler(parser.get(), &StartDoctype);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_Parse takes an int length.
  if (document.size() > static_cast<std::size_t>(INT_MAX)) {
    return XmlEnd::kMalformed;
  }
  const XML_Status status =
      XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
  if (status == XML_STATUS_ERROR && XML_GetErrorCode(parser.get()) != XML_ERROR_ABORTED) {
    return XmlEnd::kMalformed;
  }
  return reader.end;
}

}  // namespace tolvane::resolver
