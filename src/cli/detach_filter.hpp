#pragma once
// The console input of a TTY run, with the detach sequence taken out: its
// bytes are withheld, and a complete sequence ends the stream with
// detachError().

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/helper/io.hpp"

namespace vornex::cli {

class DetachKeyFilter final : public ReadCloser {
 public:
  // Ctrl-P, Ctrl-Q.
  static constexpr std::string_view kDefaultSequence{"\x10\x11", 2};

  // Filters input; an empty sequence filters nothing.
  explicit DetachKeyFilter(std::shared_ptr<ReadCloser> input,
                           std::string_view sequence = kDefaultSequence);

  // One read of the input, filtered in the caller's buffer.  Bytes of a
  // partial match are held back (at most the sequence less one byte) and
  // handed out, in order, once a byte breaks the match; that byte never
  // starts a new match.  The input's error or end comes with the last bytes
  // handed out.  A complete sequence hands out the bytes in front of it with
  // detachError(), as does every later read with 0 bytes.
  ReadResult read(char* buffer, std::size_t size) override;

  // Closes the input.
  Status close() override;

 private:
  // Where filtered bytes go: the caller's buffer, and what does not fit
  // there waits in unsent_ for the next read.
  struct Output {
    char* buffer;
    std::size_t size;
    std::size_t used;
  };

  // Takes one byte into the match state.  True when the byte is to be handed
  // out, behind the `held` bytes of the sequence that it set free; false when
  // it is withheld or completed the sequence.
  bool breaksMatch(char byte, std::size_t& held);
  // Filters buffer[from, to) of out's buffer into out, in place: out.used
  // plus the held bytes never pass `from`, so nothing is overwritten unread.
  void filterInPlace(Output& out, std::size_t from, std::size_t to);
  void put(Output& out, const char* bytes, std::size_t count);

  std::shared_ptr<ReadCloser> input_;
  std::string sequence_;
  // The state between bytes: how many leading bytes of the sequence the
  // latest input matched (withheld, and the same as sequence_'s own), and
  // whether the sequence has been seen whole.
  std::size_t matched_ = 0;
  bool detached_ = false;
  // Bytes a broken match set free that had no room in the caller's buffer
  // (a read smaller than the sequence); never longer than the sequence.
  std::string unsent_;
  // The input's error, kept back until unsent_ is handed out.
  std::optional<Error> pending_error_;
};

}  // namespace vornex::cli
