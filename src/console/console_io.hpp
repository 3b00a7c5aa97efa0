#pragma once
// The console's writer over standard output or error.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/io.hpp"
#include "src/base/unique_fd.hpp"

namespace vornex::console {

// Writes a descriptor without buffering; each call is one logical write.
class FdWriter final : public GatherWriter {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<std::size_t> write(std::string_view data) override;
  // One writev for all parts; after a partial one, the rest follows.
  Result<std::size_t> writeParts(const std::string_view* parts, std::size_t count) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace vornex::console
