#pragma once
// The console input of a TTY run, with the detach sequence taken out: its
// bytes are withheld, and a complete sequence ends the stream with
// detachError().

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/helper/io.hpp"

namespace vornex::cli {

class DetachKeyFilter final : public ReadCloser {
 public:
  // Ctrl-P, Ctrl-Q.
  static constexpr std::string_view kDefaultSequence{"\x10\x11", 2};

  // Filters input, which must outlive the filter; an empty sequence filters nothing.
  explicit DetachKeyFilter(ReadCloser& input, std::string_view sequence = kDefaultSequence);

  // Carried-over bytes first, then one read of the input into the rest of the
  // buffer.  Bytes of a partial match are held back (at most the sequence
  // less one byte) and handed out, in order, once a byte breaks the match.
  // The input's error or end comes with the last bytes handed out.  A complete
  // sequence hands out the bytes in front of it with detachError(), as does
  // every later read with 0 bytes.
  ReadResult read(char* buffer, std::size_t size) override;

  // Closes the input.
  Status close() override;

 private:
  ReadCloser& input_;
  std::string sequence_;
  std::size_t matched_ = 0;  // leading bytes of sequence_ matched so far
  bool detached_ = false;
  // Bytes taken from the input but not yet handed out; the first
  // carry_scanned_ of them have been looked at already and are final.
  std::string carry_;
  std::size_t carry_scanned_ = 0;
  // The input's error, kept back until the carry-over is handed out.
  std::optional<Error> pending_error_;
};

}  // namespace vornex::cli
