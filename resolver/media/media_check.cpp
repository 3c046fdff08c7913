// The byte and type rule of the media check.
#include "media/media_check.h"

#include <string>

#include "url/url.h"

namespace tolvane::resolver {
namespace {

std::string_view SkipBlanks(std::string_view body) {
  const std::size_t start = body.find_first_not_of(" \t\r\n");
  return start == std::string_view::npos ? std::string_view() : body.substr(start);
}

bool StartsWithNoCase(std::string_view body, std::string_view prefix) {
  return body.size() >= prefix.size() && LowerAscii(body.substr(0, prefix.size())) == prefix;
}

// A manifest's text after its byte order mark and white space; a DASH manifest after its
// XML prolog and comments too.
bool ManifestBytes(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    body.remove_prefix(3);
  }
  body = SkipBlanks(body);
  if (body.rfind("#EXTM3U", 0) == 0) {
    return true;
  }
  // At most a handful of <?…?> and <!--…--> ahead of the root: anything else is no manifest.
  for (int skipped = 0; skipped < 8; ++skipped) {
    if (body.rfind("<MPD", 0) == 0) {
      return true;
    }
    std::string_view close;
    if (body.rfind("<?", 0) == 0) {
      close = "?>";
    } else if (body.rfind("<!--", 0) == 0) {
      close = "-->";
    } else {
      return false;
    }
    const std::size_t end = body.find(close);
    if (end == std::string_view::npos) {
      return false;
    }
    body = SkipBlanks(body.substr(end + close.size()));
  }
  return false;
}

bool ContainerBytes(std::string_view body) {
  if (body.size() >= 8 && body.substr(4, 4) == "ftyp") {
    return true;  // ISO BMFF: MP4, M4A, MOV, 3GP
  }
  if (body.substr(0, 4) == std::string_view("\x1A\x45\xDF\xA3", 4)) {
    return true;  // EBML: WebM, Matroska
  }
  if (body.substr(0, 3) == "FLV") {
    return true;
  }
  // MPEG-TS: the sync byte opens each 188-byte packet.
  return body.size() > 188 && body[0] == '\x47' && body[188] == '\x47';
}

bool HtmlBytes(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    body.remove_prefix(3);
  }
  body = SkipBlanks(body);
  return StartsWithNoCase(body, "<!doctype") || StartsWithNoCase(body, "<html");
}

}  // namespace

std::string BareMediaType(std::string_view contentType) {
  std::string type = LowerAscii(contentType.substr(0, contentType.find(';')));
  type.erase(0, type.find_first_not_of(" \t"));
  type.erase(type.find_last_not_of(" \t") + 1);
  return type;
}

bool ShowsMedia(long status, std::string_view contentType, std::string_view head) {
  if (status < 200 || status > 299) {
    return false;
  }
  const std::string type = BareMediaType(contentType);
  if (type == "text/html" || type == "application/xhtml+xml" || HtmlBytes(head)) {
    return false;  // an error or login page served with 200
  }
  if (type.rfind("video/", 0) == 0 || type.rfind("audio/", 0) == 0 ||
      type == "application/vnd.apple.mpegurl" || type == "application/x-mpegurl" ||
      type == "application/dash+xml") {
    return true;
  }
  return ManifestBytes(head) || ContainerBytes(head);
}

}  // namespace tolvane::resolver
