#pragma once
// The console's writer over standard output or error.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/result.hpp"

namespace vornex::console {

// Writes a descriptor without buffering: the console's writer hands it the
// consecutive chunks for one destination that are already queued, so a read
// full of small frames costs one write.
class FdWriter final {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Writes parts[0..count) in order with one writev, going on after a partial
  // one without reordering; the bytes taken in all, or the error (of kind
  // console_output, e.g. "write /dev/stdout: broken pipe").
  Result<std::size_t> writeParts(const std::string_view* parts, std::size_t count);

 private:
  int fd_;
  std::string name_;
};

}  // namespace vornex::console
