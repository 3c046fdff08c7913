// Second form: the contentUrl of a schema.org VideoObject in a JSON-LD script.
#include <nlohmann/json.hpp>

#include "extract/extract_common.h"

namespace tolvane::resolver::detail {
namespace {

using nlohmann::json;

// "VideoObject", "schema:VideoObject" and "https://schema.org/VideoObject" all name it.
bool NamesVideoObject(const json& type) {
  auto one = [](const json& value) {
    if (!value.is_string()) {
      return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    static constexpr std::string_view kName = "VideoObject";
    // The name must end the string, and either be all of it or follow "/", ":" or "#":
    // "MyVideoObject" is refused. The length tests come first, so the index before the name cannot
    // fall below zero.
    return text.size() >= kName.size() &&
           text.compare(text.size() - kName.size(), kName.size(), kName) == 0 &&
           (text.size() == kName.size() || text[text.size() - kName.size() - 1] == '/' ||
            text[text.size() - kName.size() - 1] == ':' ||
            text[text.size() - kName.size() - 1] == '#');
  };
  // "@type" may be a list of types; one match is enough.
  if (type.is_array()) {
    for (const auto& item : type) {
      if (one(item)) {
        return true;
      }
    }
    return false;
  }
  return one(type);
}

std::optional<Found> Visit(const Page& page, const json& node, int depth) {
  // The nesting comes from the page, so the recursion needs a bound: values more than 32 levels
  // down are not searched.
  if (depth > 32) {
    return std::nullopt;
  }
  if (node.is_array()) {
    for (const auto& item : node) {
      if (auto found = Visit(page, item, depth + 1)) {
        return found;
      }
    }
    return std::nullopt;
  }
  if (!node.is_object()) {
    return std::nullopt;
  }
  if (const auto type = node.find("@type"); type != node.end() && NamesVideoObject(*type)) {
    if (const auto url = node.find("contentUrl"); url != node.end()) {
      // `value` steps through the parsed document without copying: from a list to its first item,
      // then from an object to its "@id". So [{"@id": "a.mp4"}] ends at "a.mp4".
      const json* value = &*url;
      if (value->is_array() && !value->empty()) {
        value = &(*value)[0];
      }
      // `value` points to const json, whose operator[] must not be given a missing key; contains
      // has to come first.
      if (value->is_object() && value->contains("@id")) {
        value = &(*value)["@id"];
      }
      if (value->is_string()) {
        // A refused address does not end the search: control falls through to the nested values
        // below.
        if (auto address =
                Accept(page, value->get_ref<const std::string&>(), Strictness::kMediaContext)) {
          const auto format = node.find("encodingFormat");
          return Found{*address,
                       KindOf(*address, format != node.end() && format->is_string()
                                            ? format->get_ref<const std::string&>()
                                            : std::string()),
                       "json-ld"};
        }
      }
    }
  }
  // "@graph", "video", "mainEntity" and the like: a VideoObject may stand under any key.
  for (const auto& [key, value] : node.items()) {
    if (value.is_object() || value.is_array()) {
      if (auto found = Visit(page, value, depth + 1)) {
        return found;
      }
    }
  }
  return std::nullopt;
}

// The first string of a value that may be a string, an array, or an ImageObject ({"url"} or
// {"contentUrl"}).
const std::string* FirstString(const json& value, int depth = 0) {
  if (value.is_string()) {
    // Points into the parsed document, so it is valid no longer than that document.
    return &value.get_ref<const std::string&>();
  }
  // Strings are tested before the depth, so one at depth 3 still counts: [{"url": {"@id":
  // "a.jpg"}}] gives "a.jpg".
  if (depth > 2) {
    return nullptr;
  }
  if (value.is_array() && !value.empty()) {
    return FirstString(value[0], depth + 1);
  }
  if (value.is_object()) {
    for (const char* key : {"url", "contentUrl", "@id"}) {
      if (const auto inner = value.find(key); inner != value.end()) {
        // The first key present decides; the later ones are not tried even if it holds no string.
        return FirstString(*inner, depth + 1);
      }
    }
  }
  return nullptr;
}

// Gathers where Visit searches: the members may come from different VideoObjects, an outer one
// being asked before those nested in it.
void VisitDetails(const Page& page, const json& node, int depth, PageDetails& details) {
  // Once the three members are filled, the rest of the walk returns at once.
  if (depth > 32 || (!details.title.empty() && details.thumbnail && details.duration)) {
    return;
  }
  if (node.is_array()) {
    for (const auto& item : node) {
      VisitDetails(page, item, depth + 1, details);
    }
    return;
  }
  if (!node.is_object()) {
    return;
  }
  if (const auto type = node.find("@type"); type != node.end() && NamesVideoObject(*type)) {
    if (const auto name = node.find("name");
        details.title.empty() && name != node.end() && name->is_string()) {
      // TitleFrom may give an empty title, and then a later VideoObject can still supply one.
      details.title = TitleFrom(name->get_ref<const std::string&>());
    }
    if (const auto thumbnail = node.find("thumbnailUrl");
        !details.thumbnail && thumbnail != node.end()) {
      if (const std::string* text = FirstString(*thumbnail)) {
        details.thumbnail = ThumbnailFrom(page, *text);
      }
    }
    if (const auto duration = node.find("duration");
        !details.duration && duration != node.end() && duration->is_string()) {
      details.duration = ParseIsoDuration(duration->get_ref<const std::string&>());
    }
  }
  for (const auto& [key, value] : node.items()) {
    if (value.is_object() || value.is_array()) {
      VisitDetails(page, value, depth + 1, details);
    }
  }
}

// Calls `use` with each JSON-LD document of the page (a <script type="application/ld+json">
// that parses) until it returns true.
template <typename Use>
void ForEachJsonLd(const Page& page, Use&& use) {
  for (const GumboNode* element : page.elements) {
    if (element->v.element.tag != GUMBO_TAG_SCRIPT) {
      continue;
    }
    const auto type = Attribute(element, "type");
    // Looks for the type inside the lowered attribute, so "application/ld+json; charset=utf-8"
    // matches too.
    if (!type || LowerAscii(*type).find("application/ld+json") == std::string::npos) {
      continue;
    }
    // With exceptions turned off, a malformed script gives a discarded value and the loop goes on
    // to the next one. `parsed` lives for one turn, so `use` must copy what it keeps.
    const json parsed = json::parse(ElementText(element), nullptr, false);
    if (!parsed.is_discarded() && use(parsed)) {
      return;
    }
  }
}

}  // namespace

void FindJsonLdDetails(const Page& page, PageDetails& details) {
  ForEachJsonLd(page, [&](const json& parsed) {
    VisitDetails(page, parsed, 0, details);
    // Returning false keeps the loop going, since a later script may hold a member the earlier
    // ones lacked.
    return false;
  });
}

std::optional<Found> FindJsonLd(const Page& page) {
  std::optional<Found> found;
  ForEachJsonLd(page, [&](const json& parsed) {
    // Overwritten for each document, but the loop ends at the first success, so a found answer is
    // not lost to a later script.
    found = Visit(page, parsed, 0);
    return found.has_value();
  });
  return found;
}

}  // namespace tolvane::resolver::detail
