#include "dictation/links.h"

#include <mutex>

namespace tolvi::dictation {
namespace {
std::mutex g_links_mutex;
EngineLinks g_links;
}  // namespace

void set_engine_links(EngineLinks links) {
  std::lock_guard lock(g_links_mutex);
  g_links = std::move(links);
}

EngineLinks engine_links() {
  std::lock_guard lock(g_links_mutex);
  return g_links;
}

}  // namespace tolvi::dictation
