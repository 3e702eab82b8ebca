// The CPU cost of one 40 ms tick of a socket that a hold streams into: the voice test over the
// new samples, the frame's bytes and the hand-over of the send to the network thread, against
// the fake service over TLS on loopback.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "dictation/clip.h"
#include "dictation/live_socket.h"
#include "fake/fake_brov.h"
#include "fake/fake_listen.h"
#include "net/service.h"
#include "net/websocket.h"
#include "util/log.h"

namespace {

namespace live = tolvi::dictation_live;

void BM_LinkedTick(benchmark::State& state) {
  tolvi::util::set_log_sink([](std::string_view) {});
  // One fake for the whole process: the shared client trusts the first one's CA only.
  static auto* brov = new tolvi::fake::ScopedFakeBrov();
  static auto* listen = new tolvi::fake::FakeListen(*brov);
  (void)listen;
  std::string url = "wss://127.0.0.1:" + std::to_string(brov->port()) + "/api/v1/speech/listen";
  auto ws = tolvi::net::WebSocket::open(tolvi::lib::shared_http_client(), url, {}, [] {});
  for (int i = 0; i < 500 && ws->state() == tolvi::net::WebSocket::State::Connecting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ws->state() != tolvi::net::WebSocket::State::Open) {
    state.SkipWithError(("no connection to the fake service: " + ws->connect_error()).c_str());
    return;
  }
  std::vector<std::int16_t> chunk(640);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<std::int16_t>(6000 * std::sin(static_cast<double>(i) * 0.2));
  }
  live::SentAudio audio;
  for (auto _ : state) {
    audio.samples.insert(audio.samples.end(), chunk.begin(), chunk.end());
    bool cut = live::voice_and_pauses(audio, chunk);
    benchmark::DoNotOptimize(cut);
    auto sent = ws->send_binary(live::pcm16_le_bytes(chunk));
    benchmark::DoNotOptimize(sent);
    // Keep a long session's buffer from growing without end.
    if (audio.samples.size() > 16000 * 300) audio.samples.clear();
  }
  ws->close(1000);
}
BENCHMARK(BM_LinkedTick)->Unit(benchmark::kMicrosecond);

}  // namespace
