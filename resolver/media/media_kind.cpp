// Media kinds by file name extension, MIME type and the first bytes of a body.
#include "media/media_kind.h"

#include <algorithm>
#include <array>

namespace tolvane::resolver {
namespace {

// Lower case and without the dot, as PathExtension returns them. Keep the count in step with the
// list: a spare slot would be an empty view, and IsMediaExtension would then accept an address
// with no extension.
constexpr std::array<std::string_view, 24> kMediaExtensions = {
    "mp4",  "m4v", "m4a",  "mov", "webm", "mkv",  "ogv", "ogg", "oga", "opus", "mp3", "aac",
    "flac", "wav", "m3u8", "mpd", "ts",   "m2ts", "flv", "3gp", "avi", "wmv",  "mpg", "mpeg"};

}  // namespace

const char* MediaKindName(MediaKind kind) {
  switch (kind) {
    case MediaKind::kHls:
      return "hls";
    case MediaKind::kDash:
      return "dash";
    case MediaKind::kFile:
      break;
  }
  return "file";
}

std::string PathExtension(const Url& address) {
  std::string_view rest = address.href;
  // Steps over the scheme and `://`, so the first `/` found is not one of those two. The min()
  // keeps a short href from being overrun.
  rest.remove_prefix(std::min(rest.size(), address.scheme.size() + 3));
  const std::size_t slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The query goes before the last slash is sought, as it may hold slashes and dots of its own.
  // `/v1.2/clip.MP4?x=a/b.c` gives `mp4`.
  path = path.substr(0, path.find_first_of("?#"));
  const std::size_t lastSlash = path.rfind('/');
  const std::string_view segment =
      lastSlash == std::string_view::npos ? path : path.substr(lastSlash + 1);
  // Only the last segment is searched, so `/v1.2/clip` has no extension. A trailing dot gives an
  // empty one too.
  const std::size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos) {
    return {};
  }
  return LowerAscii(segment.substr(dot + 1));
}

bool IsMediaExtension(std::string_view extension) {
  for (const auto known : kMediaExtensions) {
    if (extension == known) {
      return true;
    }
  }
  return false;
}

// The hint outranks the extension. kFile is also the answer for anything unknown, so it is no
// proof that the address is media.
MediaKind KindOf(const Url& address, std::string_view typeHint) {
  const std::string hint = LowerAscii(typeHint);
  if (hint.find("mpegurl") != std::string::npos) {
    return MediaKind::kHls;
  }
  if (hint.find("dash") != std::string::npos) {
    return MediaKind::kDash;
  }
  const std::string extension = PathExtension(address);
  if (extension == "m3u8") {
    return MediaKind::kHls;
  }
  if (extension == "mpd") {
    return MediaKind::kDash;
  }
  return MediaKind::kFile;
}

std::optional<MediaKind> MediaKindOfResponse(std::string_view contentType, std::string_view head,
                                             const Url& address) {
  std::string type = LowerAscii(contentType.substr(0, contentType.find(';')));
  type.erase(0, type.find_first_not_of(" \t"));
  type.erase(type.find_last_not_of(" \t") + 1);
  // Must come before the `audio/` test, or `audio/mpegurl` would pass for a plain file.
  if (type.find("mpegurl") != std::string::npos) {
    return MediaKind::kHls;
  }
  if (type == "application/dash+xml") {
    return MediaKind::kDash;
  }
  if (type.rfind("video/", 0) == 0 || type.rfind("audio/", 0) == 0) {
    return MediaKind::kFile;
  }
  // Manifests served as text or bytes, and media files served as bytes, show by their start.
  std::string_view body = head;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    body.remove_prefix(3);
  }
  // Checked under any remaining type, even text/html; the looser tests below apply only to the
  // types listed.
  if (body.rfind("#EXTM3U", 0) == 0) {
    return MediaKind::kHls;
  }
  if (type.empty() || type == "text/plain" || type == "application/octet-stream" ||
      type == "application/xml" || type == "text/xml" || type == "binary/octet-stream") {
    // The root may follow an XML prolog or comments, so it is sought within the first 1024 bytes.
    const std::size_t mpd = body.substr(0, 1024).find("<MPD");
    if (mpd != std::string_view::npos) {
      return MediaKind::kDash;
    }
    if (type != "text/plain" && type != "application/xml" && type != "text/xml") {
      // The size test must come first: substr(4) throws on a body shorter than four bytes.
      if (body.size() >= 8 && body.substr(4, 4) == "ftyp") {
        return MediaKind::kFile;
      }
      if (body.substr(0, 4) == "\x1A\x45\xDF\xA3") {
        return MediaKind::kFile;
      }
      // Last resort when the bytes decide nothing: the file name is believed for a declared byte
      // type, but not when no type was sent.
      if (type != "" && IsMediaExtension(PathExtension(address))) {
        return KindOf(address);
      }
    }
  }
  return std::nullopt;
}

}  // namespace tolvane::resolver
