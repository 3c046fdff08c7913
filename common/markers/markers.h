// The two fixed fragments that stand around the video address in a resolver page, byte for
// byte (CR LF line ends): what the desktop program cuts the address out between, and what the
// resolver writes its answer page around.
#pragma once

#include <string_view>

namespace tolvane {

/// Right before the address: five lines, the first four ending in CR LF, 140 bytes in all.
inline constexpr std::string_view kStartMarker =
    "  \t<hr />\r\n"
    "  \t<br />\r\n"
    "  <video id=\"my-video\" class=\"video-js\" controls preload=\"auto\"\r\n"
    "  poster=\"pl.png\" data-setup=\"{}\">\r\n"
    "    <source src=\"";

/// Right after the address: three lines, the first two ending in CR LF, 98 bytes in all. It
/// begins with the double quote that closes the address's attribute.
inline constexpr std::string_view kEndMarker =
    "\" type='video/mp4'>\r\n"
    "    <source src=\"MY_VIDEO.webm\" type='video/webm'>\r\n"
    "    <p class=\"vjs-no-js\">";

static_assert(kStartMarker.size() == 140 && kEndMarker.size() == 98);

}  // namespace tolvane
