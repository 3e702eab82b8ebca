#include "account/token_text.h"

namespace tolvi::auth::text {

bool is_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace tolvi::auth::text
