// The XML events every platform's parser tells the same: expat's on Linux, XmlLite's on Windows
// (this file runs under both).
#include "media/xml_events.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::resolver {
namespace {

// "<name a=v>" per start, "/" per end; a start named "stop" ends the read.
class Trace final : public XmlEvents {
 public:
  bool Start(std::string_view name, std::span<const XmlAttribute> attributes) override {
    text += "<" + std::string(name);
    for (const XmlAttribute& attribute : attributes) {
      text += " " + std::string(attribute.name) + "=" + std::string(attribute.value);
    }
    text += ">";
    return name != "stop";
  }
  void End() override { text += "/"; }

  std::string text;
};

// `text` in UTF-16 (by default "<a x="é"/>"), with its byte order mark.
std::string Utf16(bool bigEndian, std::u16string text = u"<a x=\"\u00E9\"/>") {
  text.insert(text.begin(), u'\uFEFF');
  std::string bytes;
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

struct Row {
  const char* name;
  std::string document;
  std::string trace;
  XmlEnd end;
};

TEST(XmlEvents, TellTheSameOnEveryPlatform) {
  const std::vector<Row> rows = {
      {"elements, attributes, an empty element",
       "<?xml version=\"1.0\"?><!--c--><?pi x?><a x=\"1\" y=''><b/>text<c></c></a>\n<!--end-->",
       "<a x=1 y=><b>/<c>//", XmlEnd::kComplete},
      {"declared prefixes are taken off, declarations not told",
       "<m:a xmlns:m=\"urn:m\" xmlns=\"urn:d\" m:x=\"1\" y=\"2\" xml:lang=\"en\"><b/></m:a>",
       "<a x=1 y=2 lang=en><b>//", XmlEnd::kComplete},
      {"an element in a prefix never declared", "<a><m:b/></a>", "<a>", XmlEnd::kMalformed},
      {"an attribute in a prefix never declared", "<a m:x=\"1\"/>", "", XmlEnd::kMalformed},
      {"entity and character references", "<a x=\"&lt;&amp;&#x41;&#66;\"/>", "<a x=<&AB>/",
       XmlEnd::kComplete},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF<a x=\"\xC3\xA9\"/>", "<a x=\xC3\xA9>/",
       XmlEnd::kComplete},
      {"UTF-16LE by its byte order mark", Utf16(false), "<a x=\xC3\xA9>/", XmlEnd::kComplete},
      {"UTF-16BE by its byte order mark", Utf16(true), "<a x=\xC3\xA9>/", XmlEnd::kComplete},
      {"UTF-16 declared in UTF-16", Utf16(true, u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>"),
       "<a>/", XmlEnd::kComplete},
      {"its byte order declared",
       Utf16(false, u"<?xml version=\"1.0\" encoding=\"utf-16le\"?><a/>"), "<a>/",
       XmlEnd::kComplete},
      {"the other byte order declared",
       Utf16(false, u"<?xml version=\"1.0\" encoding=\"UTF-16BE\"?><a/>"), "", XmlEnd::kMalformed},
      {"UTF-8 declared in UTF-16", Utf16(true, u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>"),
       "", XmlEnd::kMalformed},
      {"a lone surrogate in UTF-16", Utf16(false, u"<a><b/><c x=\"\xD800\"/></a>"), "<a><b>/",
       XmlEnd::kMalformed},
      {"a reference to an entity in UTF-16", Utf16(true, u"<a><b/>&e;</a>"), "<a><b>/",
       XmlEnd::kMalformed},
      {"an odd byte after UTF-16", Utf16(false, u"<a/>") + "x", "<a>/", XmlEnd::kMalformed},
      {"ISO-8859-1 declared", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a x=\"\xE9\"/>",
       "<a x=\xC3\xA9>/", XmlEnd::kComplete},
      {"US-ASCII declared", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a/>", "<a>/",
       XmlEnd::kComplete},
      {"US-ASCII after a UTF-8 byte order mark",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"us-ascii\"?><a><b/><c x=\"\xC3\xA9\"/></a>",
       "<a><b>/", XmlEnd::kMalformed},
      {"UTF-16 declared in 8-bit bytes", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", "",
       XmlEnd::kMalformed},
      {"a byte order mark after white space", "\n\xEF\xBB\xBF<a/>", "", XmlEnd::kMalformed},
      {"windows-1252 declared: not known",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a x=\"\x80\"/>", "", XmlEnd::kMalformed},
      {"Shift_JIS declared: not known", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a/>", "",
       XmlEnd::kMalformed},
      {"a bad UTF-8 byte", "<a><b x=\"\xFF\"/></a>", "<a>", XmlEnd::kMalformed},
      {"a control byte", "<a><b x=\"\x01\"/></a>", "<a>", XmlEnd::kMalformed},
      {"white space in a value becomes spaces", "<a x=\"p\tq\r\nr\"/>", "<a x=p q r>/",
       XmlEnd::kComplete},
      {"an attribute twice", "<a><b x=\"1\" x=\"2\"/></a>", "<a>", XmlEnd::kMalformed},
      {"a prefix bound to nothing", "<a><m:b xmlns:m=\"\"/></a>", "<a>", XmlEnd::kMalformed},
      {"versions made of version characters",
       "<?xml version='1.1'?><a><?xml-stylesheet version=\"x\"?></a>", "<a>/", XmlEnd::kComplete},
      {"version 0.0", "<?xml version=\"0.0\" encoding=\"UTF-8\"?><a/>", "<a>/", XmlEnd::kComplete},
      {"a version of other characters", "<?xml version=\"1:0\"?><a/>", "", XmlEnd::kMalformed},
      {"a declaration without its version", "<?xml encoding=\"UTF-8\"?><a/>", "",
       XmlEnd::kMalformed},
      {"standalone neither yes nor no", "<?xml version=\"1.0\" standalone=\"maybe\"?><a/>", "",
       XmlEnd::kMalformed},
      {"white space before the root", "\xEF\xBB\xBF\r\n <a/>", "<a>/", XmlEnd::kComplete},
      {"a prefix undeclared", "<a><b xmlns:m=\"\"/></a>", "<a>", XmlEnd::kMalformed},
      {"xmlns declared", "<a><b xmlns:xmlns=\"urn:x\"/></a>", "<a>", XmlEnd::kMalformed},
      {"xml bound elsewhere", "<a><b xmlns:xml=\"urn:x\"/></a>", "<a>", XmlEnd::kMalformed},
      {"xml bound to its own name", "<a xmlns:xml=\"http://www.w3.org/XML/1998/namespace\"/>",
       "<a>/", XmlEnd::kComplete},
      {"another prefix bound to xml's name",
       "<a><b xmlns:k=\"http://www.w3.org/XML/1998/namespace\"/></a>", "<a>", XmlEnd::kMalformed},
      {"a reference to no character in text", "<a><b/>&#0;<c/></a>", "<a><b>/", XmlEnd::kMalformed},
      {"a reference to no character in a value", "<a><b x=\"&#xFFFE;\"/></a>", "<a>",
       XmlEnd::kMalformed},
      {"names as XML has them", "<_a.b-c \xC3\xA9t\xC3\xA9=\"1\"><x\xC2\xB7/></_a.b-c>",
       "<_a.b-c \xC3\xA9t\xC3\xA9=1><x\xC2\xB7>//", XmlEnd::kComplete},
      {"an element named --", "<a><--></a>", "<a>", XmlEnd::kMalformed},
      {"a name starting with a digit", "<a><b 1x=\"1\"/></a>", "<a>", XmlEnd::kMalformed},
      {"a name with two colons", "<a xmlns:m=\"u\"><m:b:c/></a>", "<a>", XmlEnd::kMalformed},
      {"a declaration not first", " <?xml version=\"1.0\"?><a/>", "", XmlEnd::kMalformed},
      {"a document type", "<!DOCTYPE a><a/>", "", XmlEnd::kDoctype},
      {"entities declared",
       "<!DOCTYPE a [<!ENTITY e \"eeee\"><!ENTITY f \"&e;&e;&e;\">]><a x=\"&f;\"/>", "",
       XmlEnd::kDoctype},
      {"an entity never declared", "<a><b x=\"&e;\"/></a>", "<a>", XmlEnd::kMalformed},
      {"cut short", "<a><b x=\"1\"/><b x", "<a><b x=1>/", XmlEnd::kMalformed},
      {"the root left open", "<a><b/>", "<a><b>/", XmlEnd::kMalformed},
      {"cut in text", "<a><b/>text", "<a><b>/", XmlEnd::kMalformed},
      {"cut after white space", "<a>  ", "<a>", XmlEnd::kMalformed},
      {"cut after a comment", "<a><!--c-->", "<a>", XmlEnd::kMalformed},
      {"cut in a comment", "<a><!--c", "<a>", XmlEnd::kMalformed},
      {"cut after an instruction", "<a><?p x?>", "<a>", XmlEnd::kMalformed},
      {"cut after character data", "<a><![CDATA[x]]>", "<a>", XmlEnd::kMalformed},
      {"cut after a reference", "<a>&amp;", "<a>", XmlEnd::kMalformed},
      {"a declaration only", "<?xml version=\"1.0\"?>", "", XmlEnd::kMalformed},
      {"a comment only", "<!--c-->", "", XmlEnd::kMalformed},
      {"comments and instructions after the root", "<a/> <!--c--> <?p?> ", "<a>/",
       XmlEnd::kComplete},
      {"text after the root", "<a/>text", "<a>/", XmlEnd::kMalformed},
      {"a second root", "<a/><b/>", "<a>/", XmlEnd::kMalformed},
      {"a document type after the root", "<a/><!DOCTYPE a>", "<a>/", XmlEnd::kMalformed},
      {"ends not matching", "<a><b></a>", "<a><b>", XmlEnd::kMalformed},
      {"not XML", "#EXTM3U\n", "", XmlEnd::kMalformed},
      {"empty", "", "", XmlEnd::kMalformed},
      {"a start ends the read", "<a><stop/><b/></a>", "<a><stop>", XmlEnd::kStopped},
      {"as deep as the bound", "<a><b><c/></b></a>", "<a><b><c>///", XmlEnd::kComplete},
      {"deeper than the bound", "<a><b><c><d/></c></b></a>", "<a><b><c>", XmlEnd::kTooDeep},
      {"deeper, not empty", "<a><b><c><d>text</d></c></b></a>", "<a><b><c>", XmlEnd::kTooDeep},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Trace trace;
    EXPECT_EQ(ReadXmlEvents(row.document, 3, trace), row.end);
    EXPECT_EQ(trace.text, row.trace);
  }
}

}  // namespace
}  // namespace tolvane::resolver
