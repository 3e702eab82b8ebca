#include "account/history/history.h"

#include "util/fs.h"

namespace tolvi::dictation_history {

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes) {
  return util::write_file_atomically(path, bytes);
}

}  // namespace tolvi::dictation_history
