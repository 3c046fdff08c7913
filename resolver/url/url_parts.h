// Two steps of ParseUrl on their own, for the differential fuzz target that hands the same
// prepared text to another URL parser and compares hosts in the same canonical form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::resolver::url_parts {

/// The input as the splitter reads it: tabs and line breaks dropped, ends trimmed, "\" read as
/// "/" before the query, spaces, controls and non-ASCII bytes escaped, and "http:host" or
/// "http:///host" written "http://host".
std::string Prepare(std::string_view input);

/// A host as written in an address (escapes allowed, IPv6 in brackets) in canonical form, or
/// nothing when it is no host name, IPv4 or IPv6 address.
std::optional<std::string> SerializeHost(std::string_view raw);

}  // namespace tolvane::resolver::url_parts
