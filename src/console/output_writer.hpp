#pragma once
// The console's output written from a thread of its own: a reader that stalls
// (a paused terminal, a full pipe) holds that thread and never the run's
// loop, which hears of progress through a descriptor it polls.  Standard
// output and error stay blocking, as the shell that shares them expects.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "src/base/result.hpp"

namespace vornex::console {

enum class OutputTarget { out, err };

// Writes chunks to standard output or error in the order queued.  Every
// member is called from the loop's thread; the writer thread only writes.
class OutputWriter {
 public:
  // Queued bytes at which the loop stops reading more output; the thread
  // wakes it when the queue falls below again.
  static constexpr std::size_t kBacklogBytes = 1024 * 1024;

  // out_fd / err_fd: the descriptors, not owned (err may equal out).  The
  // thread starts here with every signal blocked; a thread the system refuses
  // is an Error.
  static Result<std::unique_ptr<OutputWriter>> start(int out_fd, int err_fd);

  // Drops what is still queued and never waits for the thread: an idle one
  // ends at once; one in a write finishes the chunks that write took, writes
  // nothing more and ends (at the latest with the process).  The loop waits
  // for idle() first when the output must be whole.
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Queues bytes for target and returns at once.  When nothing waits before
  // them, what the reader takes at once is written from the caller's thread
  // through a non-blocking twin of the descriptor (a pipe or terminal), so
  // the process must ignore SIGPIPE, as the launcher does.  After a failure
  // nothing is queued any more.
  void queue(OutputTarget target, std::string bytes);
  // Bytes queued and not yet written (a write under way counts until it has
  // finished); none after a failure.
  std::size_t pendingBytes() const;
  // An eventfd, readable after progress (a write finished, or failed);
  // clearWake() reads it empty.
  int wakeFd() const;
  void clearWake();
  // The first write failure (EPIPE, EFBIG, EIO...) of kind console_output,
  // e.g. "write /dev/stdout: broken pipe"; nothing queued after it is written.
  std::optional<Error> failure() const;
  // Everything queued has been written, or a failure stopped the writing.
  bool idle() const;

 private:
  struct State;
  explicit OutputWriter(std::shared_ptr<State> state);

  // Shared with the thread, which keeps it alive when detached.
  std::shared_ptr<State> state_;
};

}  // namespace vornex::console
