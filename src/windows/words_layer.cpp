#include "windows/words_layer.h"

namespace tolvi::fx {

// The layer's window and page come with the words layer itself.
void create_words_layer(shell::App*) {}

}  // namespace tolvi::fx
