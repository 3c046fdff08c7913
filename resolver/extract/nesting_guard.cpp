#include "extract/nesting_guard.h"

#include <string>
#include <vector>

namespace tolvane::resolver {
namespace {

// A model of the tree builder's stack of open elements, kept only as exact as the cut needs:
// where it cannot follow the builder (the adoption agency, reconstructed formatting elements,
// the table modes) it pops rather than keeps, so that it never counts deeper than the builder
// does, and a page that a browser keeps shallow is never cut.

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool IsLetter(char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

template <std::size_t N>
bool In(const std::string_view (&names)[N], std::string_view name) {
  for (const auto known : names) {
    if (name == known) {
      return true;
    }
  }
  return false;
}

// HTML elements that are never pushed: void elements, and the ones the in-body rules ignore.
bool NeverPushed(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "area",  "base",  "basefont", "bgsound", "br",       "col",     "embed",    "frame",  "hr",
      "img",   "image", "input",    "keygen",  "link",     "meta",    "param",    "source", "track",
      "wbr",   "html",  "head",     "body",    "frameset", "caption", "colgroup", "tbody",  "thead",
      "tfoot", "tr",    "td",       "th",      "menuitem", "noframes"};
  return In(kNames, name);
}

// The "special" category: an end tag that matches nothing stops at one of these.
bool IsSpecial(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "address",    "applet",  "area",   "article", "aside",     "base",     "basefont", "bgsound",
      "blockquote", "body",    "br",     "button",  "caption",   "center",   "col",      "colgroup",
      "dd",         "details", "dir",    "div",     "dl",        "dt",       "embed",    "fieldset",
      "figcaption", "figure",  "footer", "form",    "frame",     "frameset", "h1",       "h2",
      "h3",         "h4",      "h5",     "h6",      "head",      "header",   "hgroup",   "hr",
      "html",       "iframe",  "img",    "input",   "keygen",    "li",       "link",     "listing",
      "main",       "marquee", "menu",   "meta",    "nav",       "noembed",  "noframes", "noscript",
      "object",     "ol",      "p",      "param",   "plaintext", "pre",      "script",   "search",
      "section",    "select",  "source", "style",   "summary",   "table",    "template", "textarea",
      "title",      "ul",      "wbr",    "xmp"};
  return In(kNames, name);
}

// Start tags that close an open <p> first.
bool ClosesP(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "address", "article", "aside",    "blockquote", "center",   "details", "dialog",  "dir",
      "div",     "dl",      "fieldset", "figcaption", "figure",   "footer",  "header",  "hgroup",
      "main",    "menu",    "nav",      "ol",         "p",        "search",  "section", "summary",
      "ul",      "h1",      "h2",       "h3",         "h4",       "h5",      "h6",      "pre",
      "listing", "table",   "hr",       "xmp",        "plaintext"};
  return In(kNames, name);
}

// What a <noscript> in the head may hold.
bool IsHeadContent(std::string_view name) {
  static constexpr std::string_view kNames[] = {"html",   "head", "noscript", "basefont", "bgsound",
                                                "link",   "meta", "noframes", "style",    "title",
                                                "script", "base", "template"};
  return In(kNames, name);
}

// Start tags after which a <frameset> is dropped.
bool EndsFramesetOk(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "pre",    "listing", "li",    "dd",       "dt",    "button", "applet", "marquee",
      "object", "table",   "area",  "br",       "embed", "img",    "keygen", "wbr",
      "input",  "hr",      "image", "textarea", "xmp",   "iframe", "select"};
  return In(kNames, name);
}

bool IsHeading(std::string_view name) {
  return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

// Foreign start tags that end foreign content (the builder pops back to HTML first).
bool BreaksOut(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
      "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
      "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
      "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
      "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var",  "font"};
  return In(kNames, name);
}

// Elements whose content is text up to their own end tag, in HTML content.
enum class TextKind { kNone, kRaw, kScript, kPlaintext };

TextKind TextKindOf(std::string_view name) {
  if (name == "script") {
    return TextKind::kScript;
  }
  if (name == "plaintext") {
    return TextKind::kPlaintext;
  }
  static constexpr std::string_view kNames[] = {"style", "xmp",      "iframe",  "noembed",
                                                "title", "textarea", "noframes"};
  return In(kNames, name) ? TextKind::kRaw : TextKind::kNone;
}

struct Open {
  std::string name;
  bool html = true;
  bool svg = false;  // foreign: SVG, else MathML
  bool special = false;
  bool scope = false;        // a scope boundary
  bool integration = false;  // foreign, but its content is read as HTML
};

class Model {
 public:
  explicit Model(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  [[nodiscard]] bool InForeign() const {
    return !stack_.empty() && !stack_.back().html && !stack_.back().integration;
  }
  [[nodiscard]] bool InSelect() const { return select_ > 0; }

  // False when the push would nest deeper than the cap.
  bool Push(std::string name, bool html) {
    if (stack_.size() >= maxDepth_) {
      return false;
    }
    Open open;
    open.html = html;
    if (html) {
      open.special = IsSpecial(name);
      open.scope = name == "applet" || name == "marquee" || name == "object" || name == "table" ||
                   name == "template" || name == "select";
    } else {
      // A foreign element takes the namespace of the foreign element it opens in; <svg> and
      // <math> from HTML content (or an <svg> in MathML's annotation-xml) start their own.
      const Open* parent = stack_.empty() || stack_.back().html || stack_.back().integration
                               ? nullptr
                               : &stack_.back();
      open.svg = parent != nullptr
                     ? (parent->svg || (name == "svg" && parent->name == "annotation-xml"))
                     : name == "svg";
      open.integration = open.svg ? (name == "foreignobject" || name == "desc" || name == "title")
                                  : (name == "mi" || name == "mo" || name == "mn" || name == "ms" ||
                                     name == "mtext" || name == "annotation-xml");
      open.special = open.integration;
      open.scope = open.integration;
    }
    if (html && name == "select") {
      ++select_;
    }
    if (html && name == "form") {
      form_ = true;
    }
    open.name = std::move(name);
    stack_.push_back(std::move(open));
    return true;
  }

  void PopTo(std::size_t index) {
    while (stack_.size() > index) {
      if (stack_.back().html && stack_.back().name == "select") {
        --select_;
      }
      stack_.pop_back();
    }
  }

  // The index of the topmost HTML element `name` in scope (scope boundaries stop the search,
  // and with `button`, buttons too), or npos.
  [[nodiscard]] std::size_t InScope(std::string_view name, bool button = false) const {
    for (std::size_t i = stack_.size(); i > 0; --i) {
      const Open& open = stack_[i - 1];
      if (open.html && open.name == name) {
        return i - 1;
      }
      if (open.scope || (button && open.html && open.name == "button")) {
        return std::string_view::npos;
      }
    }
    return std::string_view::npos;
  }

  // Generates implied end tags: pops the elements whose end the builder implies, down to
  // `floor` at most.
  void PopImpliedEnds(std::size_t floor) {
    static constexpr std::string_view kImplied[] = {"dd", "dt", "li", "optgroup", "option",
                                                    "p",  "rb", "rp", "rt",       "rtc"};
    while (stack_.size() > floor && stack_.back().html && In(kImplied, stack_.back().name)) {
      PopTo(stack_.size() - 1);
    }
  }

  void CloseP() {
    const std::size_t p = InScope("p", true);
    if (p != std::string_view::npos) {
      PopTo(p);
    }
  }

  // An HTML start tag (in body); false when it would nest too deep.
  bool StartHtml(const std::string& name) {
    if (frameset_) {
      // A frameset page: only framesets nest, and frames and noframes are all else it keeps.
      return name != "frameset" || Push(name, true);
    }
    if (name == "frameset") {
      // While nothing has shown the page to be a document, a frameset replaces its body with
      // everything opened so far; afterwards it is dropped.
      if (framesetOk_ && !InSelect()) {
        PopTo(0);
        frameset_ = true;
        return Push(name, true);
      }
      return true;
    }
    if (EndsFramesetOk(name)) {
      framesetOk_ = false;
    }
    if (!inBody_ && !IsHeadContent(name)) {
      StartBody();
    }
    if (!inBody_ && name == "noscript" && InScope("noscript") != std::string_view::npos) {
      return true;  // no noscript in the head's noscript
    }
    if (InSelect()) {
      if (name == "select" || name == "input" || name == "keygen" || name == "textarea") {
        PopTo(InScope("select"));
        return name == "select" || name == "input" || name == "keygen" || Push(name, true);
      }
      return true;  // everything else in a select is dropped
    }
    if (NeverPushed(name)) {
      return true;
    }
    if (ClosesP(name)) {
      CloseP();
    }
    if (IsHeading(name) && !stack_.empty() && stack_.back().html && IsHeading(stack_.back().name)) {
      PopTo(stack_.size() - 1);
    }
    if (name == "form") {
      if (form_) {
        return true;
      }
    } else if (name == "li" || name == "dd" || name == "dt") {
      for (std::size_t i = stack_.size(); i > 0; --i) {
        const Open& open = stack_[i - 1];
        const bool same = open.html && (name == "li" ? open.name == "li"
                                                     : open.name == "dd" || open.name == "dt");
        if (same) {
          PopTo(i - 1);
          break;
        }
        if (open.special && open.name != "address" && open.name != "div" && open.name != "p") {
          break;
        }
      }
      CloseP();
    } else if (name == "button" || name == "nobr" || name == "a") {
      // A second one closes the first (for <a> and <nobr> by the adoption agency, which may
      // keep some elements above it open: popping them all counts no deeper than it does).
      const std::size_t open = InScope(name);
      if (open != std::string_view::npos) {
        PopTo(open);
      }
    } else if (name == "table") {
      // A table in a table ends the first, whatever stands between them but a template (in a
      // cell it nests; the model keeps no cells and pops it all the same).
      for (std::size_t i = stack_.size(); i > 0; --i) {
        const Open& open = stack_[i - 1];
        if (open.html && open.name == "table") {
          PopTo(i - 1);
          break;
        }
        if (open.html && open.name == "template") {
          break;
        }
      }
    } else if (name == "option" || name == "optgroup") {
      if (!stack_.empty() && stack_.back().html && stack_.back().name == "option") {
        PopTo(stack_.size() - 1);
      }
    } else if (name == "rb" || name == "rtc" || name == "rp" || name == "rt") {
      // Implied end tags: a ruby text or base ends the one before it (rp and rt keep an rtc).
      const bool keepRtc = name == "rp" || name == "rt";
      while (!stack_.empty() && stack_.back().html &&
             (stack_.back().name == "rb" || stack_.back().name == "rp" ||
              stack_.back().name == "rt" || (!keepRtc && stack_.back().name == "rtc"))) {
        PopTo(stack_.size() - 1);
      }
    }
    return Push(name, true);
  }

  // A foreign start tag (inside <svg> or <math>), or the <svg>/<math> that opens it.
  bool StartForeign(std::string name, bool selfClosing) {
    if (selfClosing) {
      return true;
    }
    return Push(std::move(name), false);
  }

  // Pops foreign elements until HTML content or an integration point is current.
  void BreakOut() {
    while (InForeign()) {
      PopTo(stack_.size() - 1);
    }
  }

  // Text outside raw text and markup: a page with any is a document, no frameset.
  void Text() {
    framesetOk_ = false;
    if (!inBody_) {
      StartBody();
    }
  }

  // A <noscript> in the head holds only head content (the builder reads it with scripting
  // off, as gumbo does); anything else ends it and the head, and starts the body.
  void StartBody() {
    inBody_ = true;
    if (!stack_.empty() && stack_.back().html && stack_.back().name == "noscript") {
      PopTo(stack_.size() - 1);
    }
  }

  [[nodiscard]] bool InFrameset() const { return frameset_; }

  void End(const std::string& name) {
    if (frameset_) {
      if (name == "frameset" && !stack_.empty()) {
        PopTo(stack_.size() - 1);
      }
      return;
    }
    // In foreign content an end tag closes the nearest foreign element of its name, and
    // otherwise falls through to the HTML rules.
    std::size_t i = stack_.size();
    while (i > 0 && !stack_[i - 1].html) {
      if (stack_[i - 1].name == name) {
        PopTo(i - 1);
        return;
      }
      --i;
    }
    if (InSelect()) {
      if (name == "select") {
        PopTo(InScope("select"));
      } else if (name == "table") {
        // A table straight in a table ends the first (in a cell it nests, and the model, which
        // keeps no cells, pops it all the same).
        const std::size_t open = InScope(name);
        if (open != std::string_view::npos) {
          PopTo(open);
        }
      } else if (name == "option" || name == "optgroup") {
        if (!stack_.empty() && stack_.back().name == name) {
          PopTo(stack_.size() - 1);
        }
      }
      return;
    }
    if (name == "form") {
      form_ = false;
      const std::size_t at = InScope("form");
      if (at != std::string_view::npos) {
        PopImpliedEnds(at + 1);
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(at));
      }
      return;
    }
    if (IsHeading(name)) {
      for (std::size_t k = stack_.size(); k > 0; --k) {
        const Open& open = stack_[k - 1];
        if (open.html && IsHeading(open.name)) {
          PopTo(k - 1);
          return;
        }
        if (open.scope) {
          return;
        }
      }
      return;
    }
    if (IsSpecial(name) || name == "a" || name == "b" || name == "big" || name == "code" ||
        name == "em" || name == "font" || name == "i" || name == "nobr" || name == "s" ||
        name == "small" || name == "strike" || name == "strong" || name == "tt" || name == "u") {
      const std::size_t at = InScope(name, name == "p");
      if (at != std::string_view::npos) {
        PopTo(at);
      }
      return;
    }
    // Any other end tag: the nearest open element of its name, unless a special element
    // stands between; an end tag that closes nothing changes nothing.
    for (std::size_t k = stack_.size(); k > 0; --k) {
      const Open& open = stack_[k - 1];
      if (open.name == name) {
        PopTo(k - 1);
        return;
      }
      if (open.special) {
        return;
      }
    }
  }

 private:
  std::size_t maxDepth_;
  std::vector<Open> stack_;
  int select_ = 0;
  bool framesetOk_ = true;
  bool inBody_ = false;
  bool frameset_ = false;
  bool form_ = false;
};

bool EndsName(std::string_view html, std::size_t at) {
  return at >= html.size() || IsSpace(html[at]) || html[at] == '/' || html[at] == '>';
}

// `</name` followed by a delimiter, case-insensitively, at `at`.
bool EndTagAt(std::string_view html, std::size_t at, std::string_view name) {
  if (at + 2 + name.size() > html.size() || html[at] != '<' || html[at + 1] != '/') {
    return false;
  }
  for (std::size_t k = 0; k < name.size(); ++k) {
    if (Lower(html[at + 2 + k]) != name[k]) {
      return false;
    }
  }
  return at + 2 + name.size() < html.size() && EndsName(html, at + 2 + name.size());
}

bool StartTagAt(std::string_view html, std::size_t at, std::string_view name) {
  if (at + 1 + name.size() >= html.size() || html[at] != '<') {
    return false;
  }
  for (std::size_t k = 0; k < name.size(); ++k) {
    if (Lower(html[at + 1 + k]) != name[k]) {
      return false;
    }
  }
  return EndsName(html, at + 1 + name.size());
}

// Where raw text or RCDATA of `name` ends (its end tag's "<"), or npos.
std::size_t RawTextEnd(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t i = html.find('<', from); i != std::string_view::npos;
       i = html.find('<', i + 1)) {
    if (EndTagAt(html, i, name)) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Where script data ends, with its escaped and double-escaped states ("<!--", "<script>" in
// a comment inside a script keep a "</script>" from ending it).
std::size_t ScriptEnd(std::string_view html, std::size_t from) {
  enum { kData, kEscaped, kDoubleEscaped } state = kData;
  for (std::size_t i = from; i < html.size(); ++i) {
    if (state != kData && html.compare(i, 3, "-->") == 0) {
      state = kData;
      i += 2;
      continue;
    }
    if (html[i] != '<') {
      continue;
    }
    if (state == kData && html.compare(i, 4, "<!--") == 0) {
      // On to the first dash, so that "<!-->" ends the escape at once.
      state = kEscaped;
      i += 1;
    } else if (EndTagAt(html, i, "script")) {
      if (state != kDoubleEscaped) {
        return i;
      }
      state = kEscaped;
    } else if (state == kEscaped && StartTagAt(html, i, "script")) {
      state = kDoubleEscaped;
    }
  }
  return std::string_view::npos;
}

struct Tag {
  std::string name;
  bool closing = false;
  bool selfClosing = false;
  bool fontAttribute = false;  // color, face or size: a <font> that ends foreign content
  std::size_t end = 0;         // just past its ">"
};

// The tag whose name starts at `nameStart` ("<" or "</" before it), read as the tokenizer
// reads it: the name runs to a space, "/" or ">", and a ">" in a quoted value ends nothing.
// Nothing when the page ends inside it (the tokenizer then drops it).
bool ReadTag(std::string_view html, std::size_t nameStart, Tag& tag) {
  std::size_t i = nameStart;
  tag.name.clear();
  while (i < html.size() && !EndsName(html, i)) {
    tag.name.push_back(Lower(html[i]));
    ++i;
  }
  while (true) {
    while (i < html.size() && IsSpace(html[i])) {
      ++i;
    }
    if (i >= html.size()) {
      return false;
    }
    if (html[i] == '>') {
      tag.end = i + 1;
      return true;
    }
    if (html[i] == '/') {
      ++i;
      if (i < html.size() && html[i] == '>') {
        tag.selfClosing = true;
        tag.end = i + 1;
        return true;
      }
      continue;
    }
    // An attribute name (a leading "=" belongs to it), then perhaps "=" and a value.
    const std::size_t attributeStart = i;
    ++i;
    while (i < html.size() && !IsSpace(html[i]) && html[i] != '/' && html[i] != '>' &&
           html[i] != '=') {
      ++i;
    }
    std::string attribute;
    for (std::size_t k = attributeStart; k < i && k - attributeStart < 6; ++k) {
      attribute.push_back(Lower(html[k]));
    }
    if (attribute == "color" || attribute == "face" || attribute == "size") {
      tag.fontAttribute = true;
    }
    while (i < html.size() && IsSpace(html[i])) {
      ++i;
    }
    if (i >= html.size() || html[i] != '=') {
      continue;
    }
    ++i;
    while (i < html.size() && IsSpace(html[i])) {
      ++i;
    }
    if (i >= html.size()) {
      return false;
    }
    if (html[i] == '"' || html[i] == '\'') {
      const std::size_t close = html.find(html[i], i + 1);
      if (close == std::string_view::npos) {
        return false;
      }
      i = close + 1;
    } else {
      while (i < html.size() && !IsSpace(html[i]) && html[i] != '>') {
        ++i;
      }
    }
  }
}

}  // namespace

std::size_t NestingSafeLength(std::string_view html, std::size_t maxDepth) {
  Model model(maxDepth);
  Tag tag;
  std::size_t i = 0;
  while (true) {
    const std::size_t from = i;
    i = html.find('<', i);
    if (!model.InFrameset()) {
      const std::string_view text = html.substr(from, i == std::string_view::npos ? i : i - from);
      if (text.find_first_not_of(" \t\n\r\f") != std::string_view::npos) {
        model.Text();
      }
    }
    if (i == std::string_view::npos || i + 1 >= html.size()) {
      return html.size();
    }
    const std::size_t tagStart = i;
    const char next = html[i + 1];
    if (next == '!') {
      if (html.compare(i, 4, "<!--") == 0) {
        // "<!-->" and "<!--->" are whole (empty) comments.
        if (html.compare(i + 4, 1, ">") == 0) {
          i += 5;
          continue;
        }
        if (html.compare(i + 4, 2, "->") == 0) {
          i += 6;
          continue;
        }
        std::size_t end = html.find("--", i + 4);
        while (end != std::string_view::npos && html.compare(end + 2, 1, ">") != 0 &&
               html.compare(end + 2, 2, "!>") != 0) {
          end = html.find("--", end + 1);
        }
        if (end == std::string_view::npos) {
          return html.size();
        }
        i = html.find('>', end) + 1;
        continue;
      }
      if (model.InForeign() && html.compare(i, 9, "<![CDATA[") == 0) {
        const std::size_t end = html.find("]]>", i + 9);
        if (end == std::string_view::npos) {
          return html.size();
        }
        i = end + 3;
        continue;
      }
    }
    if (next == '!' || next == '?' ||
        (next == '/' && i + 2 < html.size() && !IsLetter(html[i + 2]))) {
      // A doctype, a bogus comment, or "</>": up to the next ">".
      const std::size_t end = html.find('>', i + 2);
      if (end == std::string_view::npos) {
        return html.size();
      }
      i = end + 1;
      continue;
    }
    const bool closing = next == '/';
    const std::size_t nameStart = i + (closing ? 2 : 1);
    if (nameStart >= html.size() || !IsLetter(html[nameStart])) {
      model.Text();  // a "<" that starts no tag is text
      ++i;
      continue;
    }
    tag.selfClosing = false;
    tag.fontAttribute = false;
    if (!ReadTag(html, nameStart, tag)) {
      return html.size();
    }
    i = tag.end;
    if (closing) {
      if (tag.name == "br" || tag.name == "p") {
        model.BreakOut();
      }
      model.End(tag.name);
      continue;
    }
    if (model.InForeign()) {
      if (!BreaksOut(tag.name) || (tag.name == "font" && !tag.fontAttribute)) {
        if (!model.StartForeign(tag.name, tag.selfClosing)) {
          return tagStart;
        }
        continue;
      }
      model.BreakOut();
    }
    if ((tag.name == "svg" || tag.name == "math") && !model.InFrameset()) {
      if (!model.InSelect() && !model.StartForeign(tag.name, tag.selfClosing)) {
        return tagStart;
      }
      continue;
    }
    // HTML content: raw text and RCDATA run to their own end tag; unclosed, the rest of the
    // page is their text.
    const TextKind text = (model.InSelect() && tag.name != "script" && tag.name != "textarea") ||
                                  (model.InFrameset() && tag.name != "noframes")
                              ? TextKind::kNone
                              : TextKindOf(tag.name);
    if (!model.StartHtml(tag.name)) {
      return tagStart;
    }
    if (text == TextKind::kPlaintext) {
      return html.size();
    }
    if (text != TextKind::kNone) {
      const std::size_t end =
          text == TextKind::kScript ? ScriptEnd(html, i) : RawTextEnd(html, i, tag.name);
      if (end == std::string_view::npos) {
        return html.size();
      }
      i = end;
    }
  }
}

}  // namespace tolvane::resolver
