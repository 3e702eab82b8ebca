#pragma once
// The fake service's live speech socket (/api/v1/speech/listen): each connection follows a
// script (when it says ready, which words it sends after the end, how it breaks), and every
// frame the client sends is recorded. Tests may also push their own messages at any time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake/fake_brov.h"

namespace tolvi::fake {

struct ListenScript {
  enum class Ready { AtOnce, Late, Never };
  Ready ready = Ready::AtOnce;
  std::chrono::milliseconds ready_after{0};  // real time, for Late
  std::string model = "fake-live";

  // What follows {"type":"brov.end"}.
  bool answer_end = true;  // false: silence
  std::chrono::milliseconds words_after_end{0};
  // Final words for the audio before the last pause, sent at once on the end (covering half of
  // the audio), ahead of the words for all of it.
  std::optional<std::string> earlier_final;
  std::vector<std::string> partials;  // sent first, not final
  std::string final_text = "hello from the live socket";
  std::optional<std::string> polished_whole;  // a changed polish of the whole
  std::chrono::milliseconds polish_after{0};
  bool polish_early = false;
  bool close_after_words = true;  // close 1000 once the words (and the polish) are out

  // A break once this many audio bytes have come (0: right after the handshake).
  enum class Break { None, Close, Error, Drop, EndStream };
  Break brk = Break::None;
  std::size_t break_after_bytes = 0;
  std::uint16_t close_code = 1000;
  std::string close_reason;
  std::optional<std::int64_t> error_code;
  std::string error_message = "refused";
  // Final words sent just before the break: these segment texts, covering `committed_bytes`.
  std::vector<std::string> final_segments;
  std::optional<std::uint64_t> committed_bytes;
};

struct ListenFrame {
  bool binary = false;
  std::string data;
};

struct ListenConnection {
  RecordedRequest request;
  std::vector<ListenFrame> frames;
  bool closed = false;
  std::uint16_t client_close_code = 0;  // the code of the client's close frame, 1005 for none
  std::size_t audio_bytes() const;
  std::vector<std::string> texts() const;
};

class FakeListen {
 public:
  // Adds the route to `brov`, which must be running and must outlive this object.
  explicit FakeListen(FakeBrov& brov);
  ~FakeListen();
  FakeListen(const FakeListen&) = delete;
  FakeListen& operator=(const FakeListen&) = delete;

  // The script of every later connection, unless one is queued.
  void script(ListenScript s);
  // The script of the next connection only; queued scripts go first.
  void script_next(ListenScript s);
  // The final words of the next connection whose audio ends, whatever its script: holds get
  // these in the order they end, however their sockets were opened (a program may open one
  // ahead for the next hold, and sockets may connect out of order).
  void say_next(std::string words);

  std::vector<ListenConnection> connections() const;
  // Waits (real time) until `pred` holds for the connections; false on time-out.
  bool wait_until(const std::function<bool(const std::vector<ListenConnection>&)>& pred,
                  std::chrono::milliseconds timeout) const;

  // Acts on connection `index` (0-based) from the server's side.
  void send_text(std::size_t index, std::string text);
  void close(std::size_t index, std::uint16_t code, std::string reason);

  struct State;

 private:
  FakeBrov& brov_;
  std::shared_ptr<State> state_;
};

}  // namespace tolvi::fake
