// First form: a <video> or <audio> element's own address, else its <source> children.
#include "extract/candidate_chooser.h"
#include "extract/extract_common.h"

namespace tolvane::resolver::detail {
namespace {

// Lazy-loading players keep the address in a data attribute until the element is shown.
constexpr const char* kAddressAttributes[] = {"src", "data-src", "data-video-src", "data-source"};

bool IsMp4(const Url& address, std::string_view type) {
  const std::string extension = PathExtension(address);
  return LowerAscii(type).find("mp4") != std::string::npos || extension == "mp4" ||
         extension == "m4v";
}

std::optional<Found> FromSources(const Page& page, const GumboNode* media) {
  std::optional<Found> first;
  std::vector<const GumboNode*> pending;
  const GumboVector& children = media->v.element.children;
  for (unsigned i = children.length; i > 0; --i) {
    pending.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
  }
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT) {
      continue;
    }
    const GumboTag tag = node->v.element.tag;
    if (tag == GUMBO_TAG_VIDEO || tag == GUMBO_TAG_AUDIO) {
      continue;  // a nested player has sources of its own
    }
    if (tag == GUMBO_TAG_SOURCE) {
      const std::string_view type = Attribute(node, "type").value_or("");
      for (const char* name : {"src", "data-src"}) {
        const auto value = Attribute(node, name);
        if (!value) {
          continue;
        }
        if (auto address = Accept(page, *value, Strictness::kMediaContext)) {
          Found found{*address, KindOf(*address, type), "video"};
          if (IsMp4(*address, type)) {
            return found;
          }
          if (!first) {
            first = std::move(found);
          }
          break;
        }
      }
      continue;
    }
    const GumboVector& inner = node->v.element.children;
    for (unsigned i = inner.length; i > 0; --i) {
      pending.push_back(static_cast<const GumboNode*>(inner.data[i - 1]));
    }
  }
  return first;
}

PlayerTraits TraitsOf(const GumboNode* element) {
  PlayerTraits traits;
  traits.controls = Attribute(element, "controls").has_value();
  traits.muted = Attribute(element, "muted").has_value();
  traits.loop = Attribute(element, "loop").has_value();
  traits.autoplay = Attribute(element, "autoplay").has_value();
  traits.width = ParseDimension(Attribute(element, "width").value_or(""));
  traits.height = ParseDimension(Attribute(element, "height").value_or(""));
  return traits;
}

// Players looked at per page: each one's sources are walked once.
constexpr std::size_t kMaxPlayers = 64;

// Every player's own answer, in document order; with `sourceless`, also what the markup says
// of each <video> that names no address.
std::vector<PlayerCandidate> Players(const Page& page,
                                     std::vector<PlayerTraits>* sourceless = nullptr) {
  std::vector<PlayerCandidate> candidates;
  std::size_t looked = 0;
  for (const GumboNode* element : page.elements) {
    if (looked >= kMaxPlayers) {
      break;
    }
    const GumboTag tag = element->v.element.tag;
    if (tag != GUMBO_TAG_VIDEO && tag != GUMBO_TAG_AUDIO) {
      continue;
    }
    std::optional<Found> found;
    for (const char* name : kAddressAttributes) {
      const auto value = Attribute(element, name);
      if (!value) {
        continue;
      }
      if (auto address = Accept(page, *value, Strictness::kMediaContext)) {
        found = Found{*address, KindOf(*address, Attribute(element, "type").value_or("")), "video"};
        break;
      }
    }
    ++looked;
    if (!found) {
      found = FromSources(page, element);
    }
    if (found) {
      candidates.push_back(PlayerCandidate{std::move(*found), TraitsOf(element)});
    } else if (sourceless != nullptr && tag == GUMBO_TAG_VIDEO) {
      sourceless->push_back(TraitsOf(element));
    }
  }
  return candidates;
}

}  // namespace

// The main player among every player's own answer (ChoosePlayer): a page's muted looping
// teaser often comes before the player it advertises.
std::optional<Found> FindMediaElement(const Page& page) {
  std::vector<PlayerTraits> sourceless;
  std::vector<PlayerCandidate> players = Players(page, &sourceless);
  return ChoosePlayer(players, sourceless);
}

std::vector<Found> FindMediaElements(const Page& page) {
  std::vector<Found> found;
  for (PlayerCandidate& candidate : Players(page)) {
    found.push_back(std::move(candidate.found));
  }
  return found;
}

}  // namespace tolvane::resolver::detail
