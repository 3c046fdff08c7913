/*
 * Wraps the gumbo HTML parser and holds the filters that turn page text into an address. ParseHtml
 * and GumboOutputDeleter give gumbo the same pair of counting allocators, whose process-wide total
 * is checked against the budget, so a budget has to be set before the first parse it should cover.
 * Attribute and ElementText read strings out of the tree, DecodeJsEscapes undoes script escapes,
 * and Accept trims, resolves and judges a candidate. Accept does not undo script escapes itself,
 * so an escaped string goes through DecodeJsEscapes first.
 */
#include "extract/extract_common.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "extract/block_size.h"

namespace tolvane::resolver::detail {
namespace {

// Never a media answer, whatever attribute or key holds them.
constexpr std::array<std::string_view, 27> kExcludedExtensions = {
    "jpg", "jpeg", "png",  "gif", "webp", "svg", "ico", "bmp",  "avif",
    "tif", "tiff", "heic", "vtt", "srt",  "ass", "ssa", "ttml", "dfxp",
    "sbv", "js",   "mjs",  "css", "json", "swf", "txt", "xml",  "map"};

// Pages: a frame may be one, a media address may not.
constexpr std::array<std::string_view, 3> kPageExtensions = {"html", "htm", "xhtml"};

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Template placeholders and script concatenations: the address is only a piece of one. A lone
// brace or angle bracket is no such mark: browsers request it percent-encoded.
bool LooksUnfinished(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMarks = {
      "{{", "}}", "${", "<%", "%>", "'+", "+'", "\"+", "+\"", "' +", "+ '", "[["};
  for (const auto mark : kMarks) {
    if (Contains(text, mark)) {
      return true;
    }
  }
  return false;
}

// The parser's memory, counted: gumbo cannot recover from a failed allocation (it writes
// through the null pointer), so an allocation over the budget or one that fails ends here.
std::atomic<std::size_t> gParserBytes{0};
std::atomic<std::size_t> gParserBudget{SIZE_MAX};
std::atomic<ParserOutOfMemory> gOutOfMemory{nullptr};

// Control must not go back to gumbo, so abort also covers a handler that returns.
[[noreturn]] void OutOfMemory() {
  if (const ParserOutOfMemory handler = gOutOfMemory.load()) {
    handler();
  }
  std::abort();
}

void* ParserAllocate(void* /*userdata*/, std::size_t size) {
  // The block does not exist yet, so the check goes by the requested size; the count below goes by
  // the block's own.
  if (gParserBytes.load(std::memory_order_relaxed) + size >
      gParserBudget.load(std::memory_order_relaxed)) {
    OutOfMemory();
  }
  void* block = std::malloc(size);
  if (block == nullptr) {
    OutOfMemory();
  }
  // ParserFree is given no size, so both sides measure the block with BlockSize; adding `size`
  // here instead could let the total drift.
  gParserBytes.fetch_add(BlockSize(block), std::memory_order_relaxed);
  return block;
}

void ParserFree(void* /*userdata*/, void* block) {
  if (block != nullptr) {
    gParserBytes.fetch_sub(BlockSize(block), std::memory_order_relaxed);
    std::free(block);
  }
}

GumboOptions ParserOptions() {
  GumboOptions options = kGumboDefaultOptions;
  // Set as a pair: a block taken from one allocator and released through another would leave
  // gParserBytes wrong.
  options.allocator = &ParserAllocate;
  options.deallocator = &ParserFree;
  options.max_errors = 0;
  return options;
}

}  // namespace

void SetParserMemoryBudget(std::size_t bytes, ParserOutOfMemory onOutOfMemory) {
  // Blocks already held stay: with 10 MB in use and a new budget of 8 MB, the next allocation ends
  // in OutOfMemory.
  gParserBudget.store(bytes);
  gOutOfMemory.store(onOutOfMemory);
}

std::size_t ParserMemoryInUse() {
  return gParserBytes.load();
}

void GumboOutputDeleter::operator()(GumboOutput* output) const {
  // Gumbo has to release the tree through the deallocator that matches the parse, so the same
  // options are built again here.
  const GumboOptions options = ParserOptions();
  gumbo_destroy_output(&options, output);
}

GumboOutputPtr ParseHtml(std::string_view html) {
  const GumboOptions options = ParserOptions();
  // The tree's original_text pieces point into `html`; decoded text and attribute values are the
  // tree's own copies, and the helpers below read those.
  return GumboOutputPtr(gumbo_parse_with_options(&options, html.data(), html.size()));
}

std::optional<std::string_view> Attribute(const GumboNode* element, const char* name) {
  // `v` is a union, so v.element may be read only once the type is known.
  if (element == nullptr || element->type != GUMBO_NODE_ELEMENT) {
    return std::nullopt;
  }
  const GumboAttribute* attribute = gumbo_get_attribute(&element->v.element.attributes, name);
  if (attribute == nullptr) {
    return std::nullopt;
  }
  // Borrowed from the tree: the view ends with the GumboOutput that owns the node. An attribute
  // without a value gives an empty view, not nothing.
  return std::string_view(attribute->value);
}

std::string ElementText(const GumboNode* element) {
  std::string text;
  // Unlike Attribute, this needs a non-null element from the caller. Text inside nested elements
  // is left out.
  const GumboVector& children = element->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_CDATA ||
        child->type == GUMBO_NODE_WHITESPACE) {
      text += child->v.text.text;
    }
  }
  return text;
}

std::optional<Url> Accept(const Page& page, std::string_view raw, Strictness strictness) {
  // `raw` is already as a browser reads it: the parser decoded the character references of
  // attribute values and text, and script text has none. Decoding again would turn a page's
  // "&amp;amp;" into "&".
  std::string text(raw);
  const std::size_t begin = text.find_first_not_of(" \t\r\n\f");
  if (begin == std::string::npos) {
    return std::nullopt;
  }
  // `begin` proves there is a byte to keep, so find_last_not_of succeeds. For " a.mp4 " the length
  // is 5 - 1 + 1 = 5.
  text = text.substr(begin, text.find_last_not_of(" \t\r\n\f") - begin + 1);
  if (LooksUnfinished(text)) {
    return std::nullopt;
  }
  auto address = ResolveUrl(page.base, text);
  // Measured after resolving, because a short relative `raw` grows by its base.
  if (!address || address->href.size() > kMaxAnswerBytes) {
    return std::nullopt;
  }
  const std::string extension = PathExtension(*address);
  for (const auto excluded : kExcludedExtensions) {
    if (extension == excluded) {
      return std::nullopt;
    }
  }
  if (strictness != Strictness::kPage) {
    for (const auto excluded : kPageExtensions) {
      if (extension == excluded) {
        return std::nullopt;
      }
    }
  }
  // In kMediaContext the place in the page vouches for the address, so an unknown extension
  // passes; a script key vouches for less.
  if (strictness == Strictness::kMediaName && !IsMediaExtension(extension)) {
    return std::nullopt;
  }
  return address;
}

std::optional<std::string> DecodeJsEscapes(std::string_view body) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      // Setting bit 0x20 folds upper case to lower: 'F' (0x46) becomes 'f' (0x66), which gives 15.
      return (c | 0x20) - 'a' + 10;
    }
    return -1;
  };
  // Expects a code point that is no surrogate. \xE9 takes the two-byte branch: 0xC0 | 3 is 0xC3
  // and 0x80 | 0x29 is 0xA9.
  auto appendUtf8 = [](std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  };
  auto readHex = [&](std::string_view digits) -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    for (const char c : digits) {
      const int digit = hex(c);
      if (digit < 0) {
        return std::nullopt;
      }
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  };
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out.push_back(body[i]);
      continue;
    }
    // A backslash with nothing after it makes the whole string malformed.
    if (++i >= body.size()) {
      return std::nullopt;
    }
    switch (body[i]) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'x': {
        // `i` stands on the x, so the second digit is at i + 2 and must lie inside the body.
        const auto value = i + 2 < body.size() ? readHex(body.substr(i + 1, 2)) : std::nullopt;
        if (!value) {
          return std::nullopt;
        }
        appendUtf8(out, *value);
        i += 2;
        break;
      }
      case 'u': {
        auto value = i + 4 < body.size() ? readHex(body.substr(i + 1, 4)) : std::nullopt;
        if (!value) {
          return std::nullopt;
        }
        i += 4;
        // A surrogate pair spelled as two escapes.
        if (*value >= 0xD800 && *value <= 0xDBFF && i + 6 < body.size() && body[i + 1] == '\\' &&
            body[i + 2] == 'u') {
          const auto low = readHex(body.substr(i + 3, 4));
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            value = 0x10000 + ((*value - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        // Reached by a low half on its own and by a high half without a valid partner; neither has
        // a UTF-8 form.
        if (*value >= 0xD800 && *value <= 0xDFFF) {
          return std::nullopt;
        }
        appendUtf8(out, *value);
        break;
      }
      default:
        out.push_back(body[i]);  // \/ \" \' \\ and the escapes that stand for themselves
        break;
    }
  }
  return out;
}

}  // namespace tolvane::resolver::detail
