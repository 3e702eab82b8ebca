#pragma once
// Small text checks used by the session tokens.

#include <string_view>

namespace tolvi::auth::text {

// Whether `v` may stand as an HTTP header value: no control characters but tab, no DEL.
bool is_header_value(std::string_view v);

}  // namespace tolvi::auth::text
