#pragma once
// URL origins: parsing an address and writing its origin, and the API origin kept for the
// whole process.

#include <glib.h>

#include <string>
#include <string_view>

namespace tolvi::lib {

// Parses a URL; nullptr when the text is not an absolute URL (or a web URL without a host).
// Release with g_uri_unref.
GUri* parse_url(std::string_view text);

// The ASCII serialisation of the URL's origin: scheme "://" host [":" port when not the
// scheme's default], lower-cased, IPv6 hosts in brackets; "null" for an opaque origin.
std::string ascii_origin(GUri* url);

// Stores the origin of the API base once; later calls keep the first value.
void set_api_origin(GUri* url);
// The API origin; made from the API base when start-up has not set it yet.
std::string api_origin();

}  // namespace tolvi::lib
