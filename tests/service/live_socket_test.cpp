// One live socket run against the fake service's listen route: the address and header, the
// audio frames and commits of a hold, the end and the words after it, every way a run ends,
// the resend after a reconnect and the parked socket's own checks.

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dictation/after_release.h"
#include "dictation/clip.h"
#include "dictation/live_socket.h"
#include "fake/fake_brov.h"
#include "fake/fake_listen.h"
#include "account/token_override.h"
#include "net/service.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "settings/store.h"
#include "support/lines.h"
#include "support/program_clock.h"
#include "support/thread_wakes.h"

namespace {

using namespace std::chrono_literals;
using tolvi::dictation_live::LiveSession;
using tolvi::dictation_live::SentAudio;
using tolvi::dictation_live::SocketEnd;
using tolvi::fake::ListenConnection;
using tolvi::fake::ListenScript;
namespace live = tolvi::dictation_live;
namespace rt = tolvi::rt;

const std::string kCommit = R"({"type":"brov.commit"})";
const std::string kEnd = R"({"type":"brov.end"})";
const std::string kPing = R"({"type":"brov.ping"})";
// The socket's loop looks at its work every 40 ms of program time.
constexpr auto kTick = 40ms;

// A binary frame's bytes as the fake records them.
std::string frame_of(std::span<const std::int16_t> samples) {
  auto bytes = live::pcm16_le_bytes(samples);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::int16_t> tone(std::size_t n, double amplitude) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(amplitude * std::sin(static_cast<double>(i) * 0.2));
  }
  return out;
}

// A hold that hands out prepared chunks, one per pull, and lets go after the last one.
class FakeHold {
 public:
  explicit FakeHold(std::vector<std::vector<std::int16_t>> chunks) : chunks_(std::move(chunks)) {}

  void link(const std::shared_ptr<LiveSession>& session) {
    std::weak_ptr<LiveSession> weak = session;
    session->link(live::HoldLink{
        [this, weak] {
          std::lock_guard l(mutex_);
          if (next_ < chunks_.size()) {
            pulled_.push_back(chunks_[next_]);
            return chunks_[next_++];
          }
          drained_ = true;
          if (release_at_end_) {
            if (auto s = weak.lock()) s->release();
          }
          return std::vector<std::int16_t>{};
        },
        [this](const std::string& text, bool from_polish) {
          std::lock_guard l(mutex_);
          words_.emplace_back(text, from_polish);
        }});
  }
  void release_at_end(bool on) {
    std::lock_guard l(mutex_);
    release_at_end_ = on;
  }
  // A pull found no chunk left.
  bool drained() {
    std::lock_guard l(mutex_);
    return drained_;
  }
  std::vector<std::vector<std::int16_t>> pulled() {
    std::lock_guard l(mutex_);
    return pulled_;
  }
  std::vector<std::pair<std::string, bool>> words() {
    std::lock_guard l(mutex_);
    return words_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::int16_t>> chunks_;
  std::size_t next_ = 0;
  bool release_at_end_ = true;
  bool drained_ = false;
  std::vector<std::vector<std::int16_t>> pulled_;
  std::vector<std::pair<std::string, bool>> words_;
};

class LiveSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvi-test-bus", 1);
    token_ = tolvi::fake::make_access_token(
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count() +
        3600);
    tolvi::lib::set_token_override(token_);
    brov_.start();
    brov_.point_client_here();
    listen_ = std::make_unique<tolvi::fake::FakeListen>(brov_);
    log_.emplace();
    // The program clock stands still: a hold's socket ticks through a PausePump, and the cases
    // move it over anything longer themselves.
    rt::testing::record_waits(true);
    rt::testing::freeze_mono();
  }
  void TearDown() override {
    if (helper_.joinable()) helper_.join();
    log_.reset();
    listen_.reset();
    brov_.stop();
    rt::testing::freeze_mono(false);
  }

  // Starts one socket for `session`; its end comes through the future.
  std::future<SocketEnd> start(std::shared_ptr<LiveSession> session,
                               std::shared_ptr<SentAudio> audio) {
    std::string origin = brov_.base_url() + "/";
    return rt::spawn_future([origin, session, audio]() -> rt::Task<SocketEnd> {
      co_return co_await live::run_live_socket(origin, session, *audio);
    });
  }
  // Runs one socket for `session` and waits for its end.
  SocketEnd run(std::shared_ptr<LiveSession> session, std::shared_ptr<SentAudio> audio) {
    auto done = start(std::move(session), std::move(audio));
    EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
    return done.get();
  }
  SocketEnd run(std::shared_ptr<LiveSession> session) {
    return run(std::move(session), std::make_shared<SentAudio>());
  }

  // Once the parked socket has connected and sleeps `first` until its next duty (and the
  // service's ready has come, when `ready`), runs `then`; on a thread of its own, while the test
  // waits in run(). Before the ready has come, moving the clock would run out the socket's wait
  // for it. The socket may wake early of its own accord (a late signal of its connect), so `then`
  // moves the clock on only after seeing what the last move made happen.
  void once_parked(std::chrono::nanoseconds first, std::function<void()> then, bool ready = true) {
    helper_ = std::thread([this, first, ready, then = std::move(then)] {
      if (ready) {
        ASSERT_TRUE(tolvi::testing::wait_until([&] { return logged("[dictation] live ready "); }));
      }
      ASSERT_TRUE(tolvi::testing::wait_for_pauses(first));
      then();
    });
  }
  // Moves a sleeping parked socket's clock to its ping (the `count`th), and returns once the
  // service has it and the socket sleeps again: a move before that would not end its sleep.
  bool next_ping(std::size_t count) {
    const std::size_t pauses = tolvi::testing::pauses_of(20s);
    rt::testing::advance_mono(20s);
    return listen_->wait_until(
               [count](const auto& c) { return !c.empty() && c[0].texts().size() == count; },
               20s) &&
           tolvi::testing::wait_for_pauses(20s, pauses + 1);
  }
  // Lets a parked socket go: it hears it at once, however long it meant to sleep.
  static void let_go(LiveSession& session) { session.release(); }

  std::vector<std::string> logs() const { return log_->lines(); }
  bool logged(std::string_view start) {
    for (const auto& l : logs()) {
      if (l.starts_with(start)) return true;
    }
    return false;
  }
  ListenConnection only_connection() {
    // The client's close reaches the fake a moment after the run has ended.
    listen_->wait_until([](const auto& c) { return !c.empty() && c.back().closed; }, 20s);
    auto conns = listen_->connections();
    EXPECT_EQ(conns.size(), 1u);
    return conns.empty() ? ListenConnection{} : conns.front();
  }

  std::string token_;
  tolvi::fake::FakeBrov brov_;
  std::unique_ptr<tolvi::fake::FakeListen> listen_;
  std::thread helper_;
  std::optional<tolvi::testing::LogCapture> log_;
};

TEST_F(LiveSocket, AddressCarriesTheLanguageAndTheHeaderTheToken) {
  {
    auto settings = tolvi::settings_window::lock_settings();
    tolvi::settings_window::Prefs prefs;
    prefs.language = "pt-BR";
    *settings = prefs;
  }
  auto session = std::make_shared<LiveSession>();
  std::thread releaser([&] {
    listen_->wait_until([](const auto& c) { return !c.empty(); }, 10s);
    ASSERT_TRUE(tolvi::testing::wait_until([&] { return logged("[dictation] live ready "); }));
    let_go(*session);
  });
  SocketEnd end = run(session);
  releaser.join();

  EXPECT_EQ(end, SocketEnd::done());
  EXPECT_TRUE(session->opened.load());
  EXPECT_TRUE(session->ready.load());
  {
    std::lock_guard lock(session->model_mutex);
    EXPECT_EQ(session->model, "fake-live");
  }
  ListenConnection c = only_connection();
  EXPECT_EQ(c.request.path, "/api/v1/speech/listen");
  EXPECT_EQ(c.request.query, "feature=desktop_dictation&language=pt-BR");
  EXPECT_EQ(c.request.header("authorization"), "Bearer " + token_);
  // A parked socket that is let go closes with a close frame that has no code.
  EXPECT_TRUE(c.frames.empty());
  EXPECT_EQ(c.client_close_code, SOUP_WEBSOCKET_CLOSE_NO_STATUS);
  EXPECT_TRUE(logged("[dictation] live socket connected "));
  EXPECT_TRUE(logged("[dictation] live ready "));
}

// 1 s of voice, a 720 ms pause, 400 ms of voice, a 720 ms pause, 320 ms of voice at a tenth of
// the first level (quiet against the loudest frame), then release.
TEST_F(LiveSocket, HoldStreamsEachPullAsOneFrameWithOneCommitPerPause) {
  std::vector<std::vector<std::int16_t>> chunks;
  auto add = [&](std::size_t samples, double amplitude) {
    for (std::size_t i = 0; i < samples; i += 640) chunks.push_back(tone(640, amplitude));
  };
  add(16000, 8000);
  add(11520, 0);
  chunks.emplace_back();  // a tick with nothing new sends nothing
  add(6400, 8000);
  add(11520, 0);
  add(5120, 300);
  FakeHold hold(chunks);
  // Ticks run one after another until the hold has nothing more to give.
  tolvi::testing::PausePump ticks(kTick, [&hold] { return !hold.drained(); });
  auto session = std::make_shared<LiveSession>();
  hold.link(session);
  ListenScript script;
  script.final_text = "one two three";
  listen_->script(script);
  auto audio = std::make_shared<SentAudio>();

  SocketEnd end = run(session, audio);

  EXPECT_EQ(end, SocketEnd::done());
  ListenConnection c = only_connection();
  // Each non-empty pull is one binary frame holding exactly those samples.
  std::vector<std::string> sent;
  for (const auto& chunk : hold.pulled()) {
    if (!chunk.empty()) sent.push_back(frame_of(chunk));
  }
  std::vector<std::string> binary;
  std::vector<std::pair<std::size_t, std::string>> texts;  // audio bytes before each text
  std::size_t bytes = 0;
  for (const auto& f : c.frames) {
    if (f.binary) {
      binary.push_back(f.data);
      bytes += f.data.size();
    } else {
      texts.emplace_back(bytes, f.data);
    }
  }
  EXPECT_EQ(binary, sent);
  // A commit right after the frame that completes 600 ms of quiet after voice, once per pause;
  // the end once, after the last audio.
  const std::size_t first_pause = 16000 + 9600;
  const std::size_t second_pause = 16000 + 11520 + 6400 + 9600;
  const std::size_t total = 16000 + 11520 + 6400 + 11520 + 5120;
  std::vector<std::pair<std::size_t, std::string>> want = {
      {first_pause * 2, kCommit}, {second_pause * 2, kCommit}, {total * 2, kEnd}};
  EXPECT_EQ(texts, want);
  EXPECT_EQ(audio->cuts, (std::vector<std::uint64_t>{first_pause, second_pause}));
  EXPECT_EQ(audio->samples.size(), total);

  std::lock_guard lock(session->words_mutex);
  EXPECT_TRUE(session->words.end_sent);
  EXPECT_TRUE(session->words.final_after_end);
  EXPECT_EQ(session->words.committed_bytes, total * 2);
  ASSERT_FALSE(hold.words().empty());
  EXPECT_EQ(hold.words().back(), std::make_pair(std::string("one two three"), false));
}

// A hold released right after a pause: the final words of the audio before the pause come only
// after the end. They are not the last words; those that cover all the audio sent are, and the
// session after release waits for them.
TEST_F(LiveSocket, AFinalForAnEarlierPauseAfterTheEndIsNotTheLastWords) {
  ListenScript script;
  script.earlier_final = "alpha";
  script.final_text = "alpha bravo";
  script.words_after_end = 500ms;
  listen_->script(script);
  FakeHold hold({tone(3200, 8000), tone(3200, 8000)});
  hold.release_at_end(false);  // the session after release lets go, as after a real hold
  // Ticks run one after another until the end is out; the words after it wake the loop.
  tolvi::testing::PausePump ticks(kTick, [this] {
    const auto c = listen_->connections();
    if (c.empty()) return true;
    const auto texts = c.front().texts();
    return std::find(texts.begin(), texts.end(), kEnd) == texts.end();
  });
  auto session = std::make_shared<LiveSession>();
  hold.link(session);
  auto socket = start(session, std::make_shared<SentAudio>());
  ASSERT_TRUE(listen_->wait_until(
      [](const auto& c) { return !c.empty() && c.front().audio_bytes() == 2 * 6400; }, 20s));

  // The wait for the words looks again every 5 ms of program time; the clock moves over that
  // only once the last words are in, so no limit runs out while the service is still answering.
  helper_ = std::thread([session] {
    ASSERT_TRUE(tolvi::testing::wait_until([&] {
      std::lock_guard lock(session->words_mutex);
      return session->words.final_after_end || session->closed.load();
    }));
    rt::testing::advance_mono(5ms);
  });
  auto words = rt::spawn_future([session]() {
    return tolvi::dictation::wait_final_words(session, rt::mono_now());
  });
  ASSERT_EQ(words.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(words.get(), "alpha bravo");
  ASSERT_EQ(socket.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(socket.get(), SocketEnd::done());
}

// The session after release lets go between two ticks: the end leaves at once and the words
// that answer it are taken as they come, while the program clock stands still.
TEST_F(LiveSocket, TheEndLeavesAtTheReleaseAndItsWordsAreTakenAsTheyCome) {
  ListenScript script;
  script.final_text = "right away";
  listen_->script(script);
  FakeHold hold({tone(3200, 8000)});
  hold.release_at_end(false);
  // Ticks run until the hold has given its audio; then the clock stays where it is.
  tolvi::testing::PausePump ticks(kTick, [&hold] { return !hold.drained(); });
  auto session = std::make_shared<LiveSession>();
  hold.link(session);
  auto socket = start(session, std::make_shared<SentAudio>());
  ASSERT_TRUE(listen_->wait_until(
      [](const auto& c) { return !c.empty() && c.front().audio_bytes() == 2 * 3200; }, 20s));
  ASSERT_TRUE(tolvi::testing::wait_until([&] { return hold.drained(); }));

  const auto released = rt::mono_now();
  auto words = rt::spawn_future([session, released]() {
    return tolvi::dictation::wait_final_words(session, released);
  });
  ASSERT_EQ(words.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(words.get(), "right away");
  EXPECT_EQ(rt::mono_now(), released);
  ASSERT_EQ(socket.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(socket.get(), SocketEnd::done());
  EXPECT_EQ(only_connection().texts(), std::vector<std::string>{kEnd});
}

// After the end: partial words, then the final ones, then (when asked for) the polished whole,
// each handed to the hold as it comes; the server's close after that ends the run in order.
TEST_F(LiveSocket, WordsAfterTheEndWithAndWithoutAPolishedWhole) {
  for (bool polish : {false, true}) {
    SCOPED_TRACE(polish ? "polished" : "not polished");
    ListenScript script;
    script.words_after_end = 300ms;
    script.partials = {"one", "one two thr", "one two"};
    script.final_text = "one two three";
    if (polish) {
      script.polished_whole = "One, two, three.";
      script.polish_after = 400ms;
      script.polish_early = true;
    }
    listen_->script_next(script);
    FakeHold hold({tone(3200, 8000)});
    // Ticks run one after another until the hold has nothing more to give.
    tolvi::testing::PausePump ticks(kTick, [&hold] { return !hold.drained(); });
    auto session = std::make_shared<LiveSession>();
    hold.link(session);

    EXPECT_EQ(run(session), SocketEnd::done());

    std::vector<std::pair<std::string, bool>> want = {
        {"one", false}, {"one two thr", false}, {"one two three", false}};
    if (polish) want.emplace_back("One, two, three.", true);
    EXPECT_EQ(hold.words(), want);
    std::lock_guard lock(session->words_mutex);
    EXPECT_TRUE(session->words.final_after_end);
    EXPECT_EQ(session->words.polish_expected, polish);
    EXPECT_EQ(session->words.polish_early, polish);
    EXPECT_EQ(session->words.polish_answered, polish);
  }
  EXPECT_EQ(logged("[dictation] polish of the whole: changed in 400 ms, begun at the last pause, "
                   "1 model call(s) ("),
            true);
}

TEST_F(LiveSocket, ServerThatStaysSilentAfterTheEndIsClosedFromHere) {
  // Once the end is out, 15 s pass, again and again until the socket gives up: the server can
  // read the end before the socket has noted when it sent it.
  std::atomic<bool> ended{false};
  helper_ = std::thread([this, &ended] {
    listen_->wait_until([](const auto& c) { return !c.empty() && !c[0].texts().empty(); }, 20s);
    for (int i = 0; i < 400 && !ended.load(); ++i) {
      rt::testing::advance_mono(15s);
      std::this_thread::sleep_for(50ms);
    }
  });
  ListenScript script;
  script.answer_end = false;
  listen_->script(script);
  FakeHold hold({tone(3200, 8000)});
  // Ticks run one after another until the hold has nothing more to give.
  tolvi::testing::PausePump ticks(kTick, [&hold] { return !hold.drained(); });
  auto session = std::make_shared<LiveSession>();
  hold.link(session);

  EXPECT_EQ(run(session), SocketEnd::done());
  ended = true;
  helper_.join();

  ListenConnection c = only_connection();
  EXPECT_EQ(c.texts(), std::vector<std::string>{kEnd});
  EXPECT_EQ(c.client_close_code, SOUP_WEBSOCKET_CLOSE_NO_STATUS);
  EXPECT_TRUE(logged("[dictation] live socket closed from here 15 s after the hold ended: the "
                     "server had not ("));
}

struct EndCase {
  const char* name;
  ListenScript::Break brk;
  std::uint16_t close_code;
  std::optional<std::int64_t> error_code;
  std::string error_message;
  bool after_end;  // the break comes after brov.end was sent
  SocketEnd::Kind kind;
  std::string text;  // empty: not checked
  bool blocks_a_minute;
};

TEST_F(LiveSocket, EveryWayARunEnds) {
  using K = SocketEnd::Kind;
  using B = ListenScript::Break;
  const std::vector<EndCase> cases = {
      {"close 4001", B::Close, 4001, {}, "", false, K::Fatal, "closed 4001 gone for good", false},
      {"close 1011", B::Close, 1011, {}, "", false, K::Retry, "closed 1011 gone for good", false},
      {"close 1000", B::Close, 1000, {}, "", false, K::Done, "", false},
      {"close 1011 after the end", B::Close, 1011, {}, "", true, K::Done, "", false},
      {"close 4001 after the end", B::Close, 4001, {}, "", true, K::Done, "", false},
      {"error 4429", B::Error, 0, 4429, "slow down", false, K::Fatal, "slow down", true},
      {"error 4502", B::Error, 0, 4502, "busy", false, K::Retry, "busy", false},
      {"error over the minute", B::Error, 0, {}, "you said more than this minute allows", false,
       K::Fatal, "you said more than this minute allows", true},
      {"stream ended", B::EndStream, 0, {}, "", false, K::Retry, "ended without a close", false},
      {"stream ended after the end", B::EndStream, 0, {}, "", true, K::Done, "", false},
      {"dropped connection", B::Drop, 0, {}, "", false, K::Retry, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    live::testing::clear_server_minute();
    ListenScript script;
    script.answer_end = false;
    script.brk = c.brk;
    script.close_code = c.close_code;
    script.close_reason = "gone for good";
    script.error_code = c.error_code;
    script.error_message = c.error_message;
    // 3 frames of 640 samples; after the end the break waits for the 4th, which never comes.
    script.break_after_bytes = c.after_end ? 1u << 30 : 3 * 1280;
    listen_->script_next(script);
    std::vector<std::vector<std::int16_t>> chunks(40, tone(640, 8000));
    // A stream that ends without a close: nothing more is sent after the 3 frames, so the end is
    // read as such rather than met by a send into the closed connection.
    const bool quiet_after_break = c.after_end || c.brk == B::EndStream;
    if (quiet_after_break) chunks.resize(3);
    FakeHold hold(chunks);
    // Ticks run one after another until the hold has nothing more to give. A dropped connection
    // says nothing: the socket learns of it when no words come, so its ticks run on until then.
    tolvi::testing::PausePump ticks(
        kTick, [&hold, &c] { return c.brk == B::Drop || !hold.drained(); });
    hold.release_at_end(c.after_end);
    auto session = std::make_shared<LiveSession>();
    hold.link(session);
    if (c.after_end) {
      // The break comes from the test once the end has arrived.
      std::size_t index = listen_->connections().size();
      std::thread breaker([&, index] {
        listen_->wait_until(
            [&](const auto& conns) {
              return conns.size() > index && !conns[index].texts().empty();
            },
            10s);
        if (c.brk == B::Close) listen_->close(index, c.close_code, "late");
        if (c.brk == B::EndStream) {
          listen_->send_text(index, R"({"type":"brov.words","final":true,"text":"x"})");
          listen_->close(index, 1000, "");
        }
      });
      SocketEnd end = run(session);
      breaker.join();
      EXPECT_EQ(end.kind, c.kind);
    } else {
      SocketEnd end = run(session);
      EXPECT_EQ(end.kind, c.kind) << end.text;
      if (!c.text.empty()) {
        EXPECT_EQ(end.text, c.text);
      }
    }
    EXPECT_EQ(live::server_minute_running(), c.blocks_a_minute);
  }
}

// A server that restarts mid-stream first sends the final words it has, with the bytes they
// cover: the session keeps them for the next socket.
TEST_F(LiveSocket, ServerErrorMidStreamKeepsTheFinalWordsAndTheBytesTheyCover) {
  ListenScript script;
  script.brk = ListenScript::Break::Close;
  script.close_code = 1011;
  script.close_reason = "restarting";
  script.break_after_bytes = 5 * 1280;
  script.final_segments = {"one two", "three"};
  script.committed_bytes = 4 * 1280;
  listen_->script(script);
  FakeHold hold(std::vector<std::vector<std::int16_t>>(50, tone(640, 8000)));
  // Ticks run one after another until the hold has nothing more to give.
  tolvi::testing::PausePump ticks(kTick, [&hold] { return !hold.drained(); });
  hold.release_at_end(false);
  auto session = std::make_shared<LiveSession>();
  hold.link(session);

  EXPECT_EQ(run(session), SocketEnd::retry("closed 1011 restarting"));

  std::lock_guard lock(session->words_mutex);
  EXPECT_EQ(session->words.committed_bytes, 4u * 1280);
  EXPECT_EQ(session->words.segments,
            (std::vector<live::Segment>{{"one two", true}, {"three", true}}));
  EXPECT_FALSE(session->words.final_after_end);
  ASSERT_FALSE(hold.words().empty());
  EXPECT_EQ(hold.words().back().first, "one two three");
  EXPECT_TRUE(logged(R"([dictation] live socket closed by the server: code 1011 "restarting" after )"));
}

TEST_F(LiveSocket, ServiceTextsCannotForgeALogLine) {
  ListenScript script;
  script.brk = ListenScript::Break::Error;
  script.error_message = "nope\n[dictation] live words unavailable: forged";
  listen_->script(script);
  FakeHold hold(std::vector<std::vector<std::int16_t>>(10, tone(640, 8000)));
  // Ticks run one after another until the hold has nothing more to give.
  tolvi::testing::PausePump ticks(kTick, [&hold] { return !hold.drained(); });
  auto session = std::make_shared<LiveSession>();
  hold.link(session);

  SocketEnd end = run(session);

  EXPECT_EQ(end, SocketEnd::fatal("nope\n[dictation] live words unavailable: forged"));
  for (const auto& line : logs()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("[dictation] live words unavailable")) << line;
  }
  EXPECT_TRUE(logged(
      R"([dictation] live refused by the server: nope\n[dictation] live words unavailable: forged ()"));
}

// The reconnect example: the old socket's final words covered up to 16000 samples, and
// commits followed 8000, 24000 and 40000 of 48000.
TEST_F(LiveSocket, NewSocketResendsFromTheResendPositionWithItsCommits) {
  auto audio = std::make_shared<SentAudio>();
  audio->samples = tone(48000, 8000);
  audio->cuts = {8000, 24000, 40000};
  audio->resend_from = 16000;
  auto session = std::make_shared<LiveSession>();
  std::thread releaser([&] {
    listen_->wait_until([](const auto& c) { return !c.empty() && c[0].frames.size() >= 6; }, 10s);
    let_go(*session);
  });
  EXPECT_EQ(run(session, audio), SocketEnd::done());
  releaser.join();

  ListenConnection c = only_connection();
  auto bytes = [&](std::size_t from, std::size_t to) {
    return frame_of(std::span<const std::int16_t>(audio->samples).subspan(from, to - from));
  };
  std::vector<std::pair<bool, std::string>> got;
  for (const auto& f : c.frames) got.emplace_back(f.binary, f.data);
  std::vector<std::pair<bool, std::string>> want = {
      {true, bytes(16000, 24000)}, {false, kCommit},          {true, bytes(24000, 32000)},
      {true, bytes(32000, 40000)}, {false, kCommit},          {true, bytes(40000, 48000)}};
  EXPECT_EQ(got, want);
}

TEST_F(LiveSocket, HeldSocketWithoutWordsIsGivenUpFourSecondsAfterReady) {
  FakeHold hold(std::vector<std::vector<std::int16_t>>(2000, tone(640, 8000)));
  // Ticks run one after another until the hold has nothing more to give.
  tolvi::testing::PausePump ticks(kTick, [&hold] { return !hold.drained(); });
  hold.release_at_end(false);
  auto session = std::make_shared<LiveSession>();
  hold.link(session);

  EXPECT_EQ(run(session), SocketEnd::retry("no words came on this socket"));
  EXPECT_TRUE(logged("[dictation] live: no words "));
  EXPECT_TRUE(logged("[dictation] first voice 40 ms into the clip"));
}

TEST_F(LiveSocket, ParkedSocketThatNeverBecomesReadyIsDropped) {
  once_parked(12s, [] { rt::testing::advance_mono(12s); }, /*ready=*/false);
  ListenScript script;
  script.ready = ListenScript::Ready::Never;
  listen_->script(script);

  EXPECT_EQ(run(std::make_shared<LiveSession>()),
            SocketEnd::retry("the parked socket never became ready"));
  EXPECT_TRUE(logged("[dictation] live: the parked socket was not ready after 12 s: dropped ("));
}

TEST_F(LiveSocket, ParkedSocketPingsEveryTwentySecondsAndClosesUnusedOnAnIdleComputer) {
  // A ping 20 s after the connect and another 20 s later; 60 s after the connect the socket
  // finds the computer untouched.
  once_parked(20s, [this] {
    for (std::size_t pings = 1; pings <= 2; ++pings)
      ASSERT_TRUE(next_ping(pings)) << ::testing::PrintToString(rt::testing::recorded_waits());
    rt::testing::advance_mono(20s);
  });
  live::testing::set_idle_seconds(600);
  live::LIVE_AT_NEXT_INPUT.store(false);

  EXPECT_EQ(run(std::make_shared<LiveSession>()), SocketEnd::done());

  ListenConnection c = only_connection();
  EXPECT_EQ(c.texts(), (std::vector<std::string>{kPing, kPing}));
  EXPECT_EQ(c.client_close_code, SOUP_WEBSOCKET_CLOSE_NO_STATUS);
  EXPECT_TRUE(live::LIVE_AT_NEXT_INPUT.load());
  EXPECT_TRUE(logged("[dictation] live: parked socket closed unused after 60 s, the computer "
                     "untouched for 600 s ("));
}

// On a computer in use the parked socket asks for the idle time once it has been up 60 s, then
// only when the idle time could have reached 600 s: not at each of its pings.
TEST_F(LiveSocket, ParkedSocketAsksForTheIdleTimeOnlyWhenItCouldHaveReached600s) {
  live::testing::set_idle_seconds(0);
  live::LIVE_AT_NEXT_INPUT.store(false);
  const std::uint64_t looks_before = live::testing::idle_looks();
  std::uint64_t looks_at_640s = 0;
  once_parked(20s, [&] {
    for (std::size_t pings = 1; pings <= 32; ++pings)
      ASSERT_TRUE(next_ping(pings)) << ::testing::PrintToString(rt::testing::recorded_waits());
    looks_at_640s = live::testing::idle_looks() - looks_before;
    // Untouched ever since the look at 60 s: the look at 660 s finds 600 s.
    live::testing::set_idle_seconds(600);
    rt::testing::advance_mono(20s);
  });

  EXPECT_EQ(run(std::make_shared<LiveSession>()), SocketEnd::done());
  EXPECT_EQ(looks_at_640s, 1u);
  EXPECT_EQ(live::testing::idle_looks() - looks_before, 2u);
  EXPECT_TRUE(logged("[dictation] live: parked socket closed unused after 660 s, the computer "
                     "untouched for 600 s ("));
}

// A parked socket's ping wakes the network thread once: the thread that hands it the ping lets
// go of every lock before waking it, so it never wakes to find one taken and sleeps again.
TEST_F(LiveSocket, EachParkedPingWakesTheNetworkThreadOnce) {
  using tolvi::testing::settled_switches;
  using tolvi::testing::total_switches;
  constexpr long kPings = 30;
  live::testing::set_idle_seconds(0);
  auto session = std::make_shared<LiveSession>();
  long wakes = -1;
  once_parked(20s, [&] {
    // Let go however this ends: a failed step must fail the test, not leave the socket parked.
    const std::unique_ptr<LiveSession, void (*)(LiveSession*)> going(
        session.get(), [](LiveSession* s) { let_go(*s); });
    const auto limit = std::chrono::steady_clock::now() + 60s;
    ASSERT_TRUE(next_ping(1));
    const auto before = settled_switches("tolvi-net", limit);
    for (long pings = 2; pings <= kPings + 1; ++pings)
      ASSERT_TRUE(next_ping(static_cast<std::size_t>(pings))) << "ping " << pings;
    wakes = total_switches(settled_switches("tolvi-net", limit)) - total_switches(before);
  });

  EXPECT_EQ(run(session), SocketEnd::done());
  EXPECT_LE(wakes, kPings + 2);
}

// A ready parked socket sleeps until its ping is due: 19 s of program time, moved 100 ms at a
// time, pass without a tick.
// A hold that takes it is served at once, the clock standing still.
TEST_F(LiveSocket, ParkedSocketSleepsUntilItsNextDutyAndWakesWhenAHoldTakesIt) {
  FakeHold hold({tone(640, 8000)});
  auto session = std::make_shared<LiveSession>();
  std::size_t asleep = 0, after_19s = 0;
  helper_ = std::thread([&] {
    ASSERT_TRUE(tolvi::testing::wait_for_pauses(20s));
    asleep = rt::testing::recorded_waits().size();
    for (int i = 0; i < 190; ++i) rt::testing::advance_mono(100ms);
    after_19s = rt::testing::recorded_waits().size();
    hold.link(session);
  });
  // The hold's ticks, once it has taken the socket.
  tolvi::testing::PausePump ticks(kTick, [&hold] { return !hold.drained(); });

  EXPECT_EQ(run(session), SocketEnd::done());
  helper_.join();
  // A late wake-up of the socket's own (its connect's last signal) may begin one more pause; a
  // tick per move of the clock would begin 190.
  EXPECT_LE(after_19s, asleep + 1);
  ListenConnection c = only_connection();
  EXPECT_EQ(c.texts(), (std::vector<std::string>{kEnd}));
  ASSERT_FALSE(c.frames.empty());
  EXPECT_EQ(c.frames.front().data, frame_of(tone(640, 8000)));
}

}  // namespace
