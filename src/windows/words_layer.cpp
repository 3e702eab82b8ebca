#include "windows/words_layer.h"

#include <cstdlib>
#include <string_view>

#include "app/settings/store.h"

namespace tolvi::fx {

bool words_layer_enabled() {
  const char* gate = std::getenv("BROV_DICTATION_FX");
  if (gate && std::string_view(gate) == "0") return false;
  return settings_window::settings_snapshot().preview;
}

// The layer's window and page come with the words layer itself.
void create_words_layer(shell::App*) {}

}  // namespace tolvi::fx
