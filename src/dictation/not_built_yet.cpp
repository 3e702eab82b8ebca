// Stand-ins for the calls of modules that do not exist yet: the pill and its notices, the words
// layer and the points they lock. Each only leaves a log line (callers note their calls for
// tests); replace each with the module's own body when it lands.
#include "dictation/not_built_yet.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "dictation/engine.h"
#include "dictation/hold.h"
#include "dictation/pill.h"
#include "dictation/window_in_front.h"
#include "dictation/words_layer.h"
#include "dictation/live_session.h"
#include "shell/app.h"
#include "dictation/links.h"
#include "util/log.h"

namespace tolvi {

#ifdef TOLVI_TEST_HOOKS
void not_built_yet::testing::set_answers(bool signed_in, std::optional<std::string> off_reason,
                                         bool server_minute) {
  dictation::EngineLinks links = dictation::engine_links();
  links.signed_in = [signed_in] { return signed_in; };
  links.dictation_off_reason = [off_reason] { return off_reason; };
  dictation::set_engine_links(std::move(links));
  if (server_minute) {
    dictation_live::block_sockets_until(rt::mono_now() + std::chrono::seconds(60));
  } else {
    dictation_live::testing::clear_server_minute();
  }
}
#endif

namespace fx {

std::atomic<bool> GHOST_DRAWN{false};

// Off until the words layer exists: no flight, no ghost.
bool words_layer_enabled() {
  return false;
}

void ghost_awaiting(shell::App*) {}

void send_fx(shell::App*, const nlohmann::json& message) {
  util::log("[dictation] words layer message {} (the words layer is not built yet)",
            message.dump());
}

void clear_ghost(shell::App*) {}

}  // namespace fx

}  // namespace tolvi
