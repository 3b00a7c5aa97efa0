#pragma once
// Splits the engine's multiplexed output of a run without a TTY as its bytes
// arrive: frames of an 8-byte header (stream id, 3 unused bytes, big-endian
// payload length) and a payload.  Pure: bytes in, payloads out, no descriptor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.hpp"

namespace vornex::pump {

enum class StreamTarget { out, err };

struct Piece {
  StreamTarget target;
  std::string bytes;

  bool operator==(const Piece&) const = default;
};

// Hands out, as soon as the stream has brought them, every complete frame
// and, of a payload beyond 1 MiB, the part received.  Empty payloads give no
// piece.
class FrameSplitter {
 public:
  // Takes the next bytes of the stream; appends to `pieces` every payload byte
  // it can hand out now, in stream order.  A piece for the target of the
  // vector's last piece is appended to that piece.  Ids 0 and 1 go to out, 2 to
  // err.  A payload up to 1 MiB is handed out whole once complete (never
  // split); a longer one in pieces as it arrives.  Id 3 is the engine's error:
  // its text (first MiB) becomes "error from daemon in stream: <text>"; an
  // unknown id gives "Unrecognized input header: <n>" as soon as its header is
  // complete.  The pieces appended before an error are the payloads that came
  // before it, to be written before it is reported.  After an error every later
  // feed (and finish) returns it again and hands out nothing.
  Status feed(std::string_view bytes, std::vector<Piece>& pieces);

  // The stream ended: success, a partial frame up to 1 MiB at the end staying
  // unwritten (of a longer one the part received has been handed out), or the
  // error that came before.
  Status finish(std::vector<Piece>& pieces);

 private:
  static constexpr std::size_t kHeaderBytes = 8;

  // Moves header bytes from the front of bytes; false while the header is
  // still incomplete.
  bool takeHeader(std::string_view& bytes);
  // Starts the frame whose header is complete; the error for an unknown id or
  // an empty id-3 frame.
  Status startFrame();
  // Consumes payload bytes of the current frame.
  Status takePayload(std::string_view& bytes, std::vector<Piece>& pieces);
  // Ends the stream with error, remembered for every later call.
  Status fail(Error error);

  static void handOut(StreamTarget target, std::string_view bytes, std::vector<Piece>& pieces);
  static void handOut(StreamTarget target, std::string&& bytes, std::vector<Piece>& pieces);

  char header_[kHeaderBytes] = {};
  std::size_t header_bytes_ = 0;
  bool in_payload_ = false;
  std::uint8_t id_ = 0;
  std::size_t payload_left_ = 0;
  // A payload held until whole, or the engine's error text (capped at 1 MiB).
  bool held_whole_ = false;
  std::string held_;
  std::optional<Error> failure_;
};

}  // namespace vornex::pump
