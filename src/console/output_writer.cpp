#include "src/console/output_writer.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/sys.hpp"
#include "src/base/threads.hpp"
#include "src/base/unique_fd.hpp"
#include "src/console/console_io.hpp"

namespace vornex::console {

namespace {

// Chunks taken into one writev at most: pendingBytes() and the wake follow
// the writing at least this often while much is queued.
constexpr std::size_t kMaxChunksPerWrite = 64;

struct Chunk {
  OutputTarget target;
  std::string bytes;
};

// A second open file description of the same pipe or terminal as fd, in
// non-blocking mode, through which the loop writes what the reader takes
// at once.  The standard descriptors themselves stay blocking: their
// description is shared with the shell.  None for anything else (a regular
// file, a socket) or when it cannot be opened (another user's terminal).
UniqueFd openNonBlockingTwin(int fd) {
  struct stat original;
  if (::fstat(fd, &original) != 0 || !(S_ISFIFO(original.st_mode) || S_ISCHR(original.st_mode))) {
    return UniqueFd();
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // O_NOCTTY: a terminal opened here never becomes the controlling one.
  UniqueFd twin(sys::retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
  struct stat opened;
  if (!twin.valid() || ::fstat(twin.get(), &opened) != 0 || opened.st_dev != original.st_dev ||
      opened.st_ino != original.st_ino || opened.st_rdev != original.st_rdev) {
    return UniqueFd();
  }
  return twin;
}

}  // namespace

struct OutputWriter::State {
  State(int out_fd, int err_fd, UniqueFd wake_fd)
      : out_fd(out_fd),
        err_fd(err_fd),
        out(out_fd, "/dev/stdout"),
        err(err_fd, "/dev/stderr"),
        wake(std::move(wake_fd)),
        out_now(openNonBlockingTwin(out_fd)),
        err_now(err_fd == out_fd ? UniqueFd() : openNonBlockingTwin(err_fd)) {}

  int nowFdOf(OutputTarget target) const {
    if (target == OutputTarget::out || err_fd == out_fd) return out_now.get();
    return err_now.get();
  }

  int fdOf(OutputTarget target) const { return target == OutputTarget::out ? out_fd : err_fd; }

  void signalWake() {
    std::uint64_t one = 1;
    // Non-blocking; the counter cannot reach its maximum, one increment per
    // write.
    [[maybe_unused]] auto ignored = ::write(wake.get(), &one, sizeof one);
  }

  // The thread's body: writes until a failure or until the owner goes away.
  void run() {
    std::vector<Chunk> batch;
    std::vector<std::string_view> parts;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return stopping || !queued.empty(); });
        if (stopping) return;
        // Consecutive chunks for one descriptor go out in one writev; with
        // err_fd == out_fd that includes a change of target.
        const int fd = fdOf(queued.front().target);
        batch.clear();
        while (!queued.empty() && fdOf(queued.front().target) == fd &&
               batch.size() < kMaxChunksPerWrite) {
          batch.push_back(std::move(queued.front()));
          queued.pop_front();
        }
        writing = true;
      }

      parts.clear();
      std::size_t batch_bytes = 0;
      for (const Chunk& chunk : batch) {
        parts.emplace_back(chunk.bytes);
        batch_bytes += chunk.bytes.size();
      }
      // Blocks as long as the reader lets it; the loop does not wait for it.
      FdWriter& writer = batch.front().target == OutputTarget::out ? out : err;
      Result<std::size_t> written = writer.writeParts(parts.data(), parts.size());

      bool wake_loop = false;
      {
        std::lock_guard lock(mutex);
        writing = false;
        const std::size_t before = pending_bytes;
        pending_bytes -= batch_bytes;
        if (!written) {
          failure = written.error();
          queued.clear();
          pending_bytes = 0;
        }
        // The loop hears only what it waits for: all written, a failure, or
        // room again below the backlog at which it stops reading.
        wake_loop = !written || queued.empty() ||
                    (before >= kBacklogBytes && pending_bytes < kBacklogBytes);
      }
      if (wake_loop) signalWake();
      if (!written) return;
    }
  }

  const int out_fd;
  const int err_fd;
  FdWriter out;
  FdWriter err;
  UniqueFd wake;
  UniqueFd out_now;  // non-blocking twins, may be absent
  UniqueFd err_now;

  mutable std::mutex mutex;
  std::condition_variable work;
  std::deque<Chunk> queued;
  std::size_t pending_bytes = 0;  // queued plus the write under way
  bool writing = false;
  bool stopping = false;
  std::optional<Error> failure;
};

Result<std::unique_ptr<OutputWriter>> OutputWriter::start(int out_fd, int err_fd) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return sys::systemError("eventfd", errno);
  auto state = std::make_shared<State>(out_fd, err_fd, std::move(wake));
  Result<std::thread> thread = sys::startQuietThread([state] { state->run(); });
  if (!thread) return thread.error();
  // Never joined: it may wait on a reader for ever, and it holds the state it
  // uses; it ends with its owner's stop, a failure or the process.
  thread->detach();
  return std::unique_ptr<OutputWriter>(new OutputWriter(state));
}

OutputWriter::OutputWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

OutputWriter::~OutputWriter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->queued.clear();
  }
  // Waiting for work, the thread returns at once; in a write it may wait on
  // the reader for ever, and ends when the write returns.
  state_->work.notify_all();
}

void OutputWriter::queue(OutputTarget target, std::string bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->failure) return;
    // Nothing waits before these bytes: what the reader takes at once goes
    // straight out, without a turn of the thread (a key's echo); the rest,
    // and anything a failure would stop, is the thread's.
    const int now_fd = state_->nowFdOf(target);
    if (state_->pending_bytes == 0 && now_fd >= 0) {
      ssize_t done =
          sys::retryOnInterrupt([&] { return ::write(now_fd, bytes.data(), bytes.size()); });
      if (done > 0) bytes.erase(0, static_cast<std::size_t>(done));
      if (bytes.empty()) return;
    }
    state_->pending_bytes += bytes.size();
    state_->queued.push_back(Chunk{target, std::move(bytes)});
  }
  state_->work.notify_one();
}

std::size_t OutputWriter::pendingBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending_bytes;
}

int OutputWriter::wakeFd() const {
  return state_->wake.get();
}

void OutputWriter::clearWake() {
  std::uint64_t count = 0;
  // EAGAIN: nothing to clear.
  [[maybe_unused]] auto ignored =
      sys::retryOnInterrupt([&] { return ::read(state_->wake.get(), &count, sizeof count); });
}

std::optional<Error> OutputWriter::failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

bool OutputWriter::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure.has_value() || (state_->queued.empty() && !state_->writing);
}

}  // namespace vornex::console
