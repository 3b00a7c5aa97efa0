#pragma once
// The console ends of the pump: a closable reader over standard input and a
// writer over standard output or error.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/io.hpp"
#include "src/base/unique_fd.hpp"

namespace vornex::console {

// Reads a console descriptor.  close() wakes a read blocked in waiting for
// input and makes it and every later read end the input, and it puts /dev/null on the
// descriptor instead of freeing it, so a file opened later can never take its
// number and be read as console input.  A terminal is read only while the
// process is in its foreground group: in the background a read waits.
class ConsoleInput final : public ReadCloser {
 public:
  ConsoleInput(int fd, std::string name);
  Result<std::size_t> read(char* buffer, std::size_t size) override;
  Status close() override;

 private:
  int fd_;
  std::string name_;  // for error texts, e.g. "/dev/stdin"
  bool terminal_;     // fd is a terminal: job control applies
  UniqueFd wake_;     // eventfd, readable once closed
  std::atomic<bool> closed_{false};
};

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
