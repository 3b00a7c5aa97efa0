#pragma once
// Byte-stream interfaces between the console, the attached connection and the
// transforms in between, small enough that a test can fake either end.

#include <cstddef>
#include <string_view>

#include "src/base/result.hpp"

namespace vornex {

// The end of input, told apart by its kind.
inline Error endOfStream() {
  return Error("EOF", ErrorKind::end_of_stream);
}

// A complete detach sequence on the console input.
inline Error detachError() {
  return Error("read escape sequence", ErrorKind::detach);
}

// A writer took fewer bytes than it was given.
inline Error shortWriteError() {
  return Error("short write");
}

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to size bytes into buffer and returns how many, or the error
  // that ended the stream; at the end of input, endOfStream().  Bytes read
  // before an error are handed out first, and the error comes with the next
  // read.  May block until at least one byte, an error or the end is there;
  // a filter may still hand out none when it held back all it read.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes data and returns how many bytes it took (fewer than data.size() is
  // a short write), or the error that stopped it.
  virtual Result<std::size_t> write(std::string_view data) = 0;
};

}  // namespace vornex
