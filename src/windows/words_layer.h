#pragma once
// The words layer: the click-through window where the words fly from the pill to the text.

namespace tolvi::shell {
class App;
}

namespace tolvi::fx {

// Whether the layer is on: fx::words_layer_enabled (dictation/words_layer.h); off until the layer
// is built.
// Makes the hidden words layer window when it does not exist yet.
void create_words_layer(shell::App* app);

}  // namespace tolvi::fx
