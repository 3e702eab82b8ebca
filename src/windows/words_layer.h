#pragma once
// The words layer: the click-through window where the words fly from the pill to the text.

namespace tolvi::shell {
class App;
}

namespace tolvi::fx {

// Off when BROV_DICTATION_FX is "0"; else the `preview` setting.
bool words_layer_enabled();

// Makes the hidden words layer window when it does not exist yet.
void create_words_layer(shell::App* app);

}  // namespace tolvi::fx
