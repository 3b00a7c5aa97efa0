#include "src/cli/hijack.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "src/cli/console_io.hpp"
#include "src/cli/demux.hpp"
#include "src/cli/job_control.hpp"
#include "src/helper/signal_hub.hpp"
#include "src/helper/sys.hpp"
#include "src/helper/terminal.hpp"
#include "src/logger/log.hpp"

namespace vornex::cli {
namespace {

// Big enough that streaming costs few system calls per megabyte.
constexpr std::size_t kCopyBufferBytes = 128 * 1024;

// Where the copiers meet Stream.  Values are handed over without a buffer:
// a copier waits until Stream has taken its value (or forever, once Stream
// has returned; the process exit ends it).
class PumpEvents {
 public:
  void handOverOutput(Status result) {
    std::unique_lock lock(mutex_);
    output_ = std::move(result);
    output_ready_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return output_taken_; });
  }

  void handOverDetach(Error error) {
    std::unique_lock lock(mutex_);
    detach_ = std::move(error);
    changed_.notify_all();
    changed_.wait(lock, [&] { return detach_taken_; });
  }

  // Given by "closing": seen by every waiter, any number of times.
  void finishInput() {
    std::lock_guard lock(mutex_);
    input_finished_ = true;
    changed_.notify_all();
  }

  enum class Event { output, input_finished, detach };

  // Waits for the first event; with wait_for_output_only, only the output.
  Event wait(bool output_only) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return output_ready_ || (!output_only && (detach_.has_value() || input_finished_));
    });
    if (output_ready_) return Event::output;
    if (detach_.has_value()) return Event::detach;
    return Event::input_finished;
  }

  Status takeOutput() {
    std::lock_guard lock(mutex_);
    output_taken_ = true;
    changed_.notify_all();
    return output_;
  }

  Error takeDetach() {
    std::lock_guard lock(mutex_);
    detach_taken_ = true;
    changed_.notify_all();
    return *detach_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool output_ready_ = false;
  bool output_taken_ = false;
  Status output_;
  std::optional<Error> detach_;
  bool detach_taken_ = false;
  bool input_finished_ = false;
};

// Copies everything from reader to writer, each chunk written as soon as it is
// read.  Success at the end of the reader.
Status copyAll(Reader& reader, Writer& writer) {
  std::vector<char> buffer(kCopyBufferBytes);
  for (;;) {
    Result<std::size_t> got = reader.read(buffer.data(), buffer.size());
    if (!got) {
      if (got.error().kind() == ErrorKind::end_of_stream) return Status::success();
      return got.error();
    }
    if (got.value() == 0) continue;
    auto written = writer.write(std::string_view(buffer.data(), got.value()));
    if (!written) return written.error();
    if (written.value() != got.value()) return shortWriteError();
  }
}

// The connection as the input copier writes it, remembering whether the
// bytes sent so far end a line: that decides how many end-of-file characters
// the end of the input takes.
class LineTrackingWriter final : public Writer {
 public:
  explicit LineTrackingWriter(Writer& inner) : inner_(inner) {}
  Result<std::size_t> write(std::string_view data) override {
    Result<std::size_t> written = inner_.write(data);
    if (written && written.value() > 0) {
      char last = data[written.value() - 1];
      at_line_start_ = last == '\n' || last == '\r' || last == kEndOfFile;
    }
    return written;
  }
  bool atLineStart() const { return at_line_start_; }

  // The terminal's end-of-file character (Ctrl-D).  At the start of a line
  // one ends the reader's input; after a partial line the first hands that
  // line over and the second ends the input.
  static constexpr char kEndOfFile = '\x04';

 private:
  Writer& inner_;
  bool at_line_start_ = true;
};

// What the copiers and Stream share.  The copiers are detached threads that
// may outlive Stream (one can stay blocked in a read of the console), so
// they hold the pump, not Stream's members.
struct Pump {
  Pump(const Cli& cli, std::shared_ptr<engine::AttachedConnection> connection, bool console)
      : cli(cli), connection(std::move(connection)), console(console) {}

  // With a TTY, puts the console back and closes the input, at most once;
  // callers that come while it runs wait.  Without one there is no console
  // state to put back.
  void restore() {
    if (!console) return;
    std::call_once(restored_, [&] {
      restore_started_.store(true, std::memory_order_release);
      (void)restoreTerminal(cli, input.get());
      if (stops) stops->end();
    });
  }
  // Set before the console input is closed, so a copier that the close wakes
  // already sees it.
  bool restoreStarted() const { return restore_started_.load(std::memory_order_acquire); }

  // What Stream returns: the output's end, the input's end and then the
  // output's (when there is output), or the detach keys, whichever decides.
  Status outcome(bool has_output) {
    switch (events.wait(false)) {
      case PumpEvents::Event::output:
        return events.takeOutput();
      case PumpEvents::Event::detach:
        return events.takeDetach();
      case PumpEvents::Event::input_finished:
        break;
    }
    if (!has_output) return Status::success();
    events.wait(true);
    return events.takeOutput();
  }

  const Cli& cli;
  std::shared_ptr<engine::AttachedConnection> connection;
  std::shared_ptr<ReadCloser> input;    // may be absent; set before the copiers start
  std::shared_ptr<RawModeStops> stops;  // with raw mode; set before the copiers start
  const bool console;                   // a TTY run with console input: raw mode, detach keys
  bool end_by_character = false;        // console input of a TTY run that is not raw (NORAW)
  PumpEvents events;

 private:
  std::once_flag restored_;
  std::atomic<bool> restore_started_{false};
};

// The engine's output to the console: unchanged with a TTY (the console is
// restored as soon as it ends), split into out and err without one.
void copyEngineToConsole(std::shared_ptr<Pump> pump, std::shared_ptr<Writer> out,
                         std::shared_ptr<Writer> err, bool tty) {
  Status result;
  if (out && tty) {
    result = copyAll(*pump->connection, *out);
    pump->restore();
  } else {
    result = demultiplex(*pump->connection, out.get(), err.get());
  }
  Log().debug().msg("[hijack] End of stdout");
  if (!result) Log().warn().error(result.error()).msg("Error receiveStdout");
  pump->events.handOverOutput(std::move(result));
}

// Tells the engine the input has ended.  With a TTY the command reads from
// the container's terminal, which sees no end of input in a half-close:
// Podman keeps the session open, Docker ends it, leaving the command running
// and its last output unsent.  A terminal left in its own modes (NORAW),
// whose user typed Ctrl-D, is therefore ended the way a user at a terminal
// ends it, with the end-of-file character, and the connection stays open for
// the output until the command has gone.  Raw-mode input sends Ctrl-D as
// typed; its end (a hang-up) still half-closes.  Without a TTY the half-close
// is the end of input the command sees.
void sendEndOfInput(Pump& pump, const LineTrackingWriter* sent) {
  if (sent != nullptr && pump.end_by_character) {
    std::string end_of_file(sent->atLineStart() ? 1 : 2, LineTrackingWriter::kEndOfFile);
    if (auto written = pump.connection->write(end_of_file); !written) {
      Log().warn().error(written.error()).msg("Couldn't send EOF");
    }
    return;
  }
  if (auto closed = pump.connection->closeWrite(); !closed) {
    Log().warn().error(closed.error()).msg("Couldn't send EOF");
  }
}

// The console's input to the engine, then its end; the detach keys end the
// pump instead.
void copyConsoleToEngine(std::shared_ptr<Pump> pump) {
  if (!pump->input) {
    sendEndOfInput(*pump, nullptr);
    pump->events.finishInput();
    return;
  }
  LineTrackingWriter sent(*pump->connection);
  Status result = copyAll(*pump->input, sent);
  const bool detached = !result && result.error().kind() == ErrorKind::detach;
  // Once the output has ended and restored the console, the run is over: a
  // failure now (keys typed as the command ended, sent into the connection
  // the engine has already closed) is no fault of the input.  The copier
  // leaves quietly, as if still waiting for a key.
  if (pump->console && pump->restoreStarted() && !result && !detached) return;
  pump->restore();
  Log().debug().msg("[hijack] End of stdin");
  if (detached) {
    pump->events.handOverDetach(result.error());
    return;
  }
  if (!result) Log().warn().error(result.error()).msg("Error sendStdin");
  sendEndOfInput(*pump, &sent);
  pump->events.finishInput();
}

}  // namespace

Status HijackedIOStreamer::Stream(const Context& context) {
  (void)context;  // never cancelled: the pump ends through its own events
  auto pump = std::make_shared<Pump>(Streams, Resp, InputStream && Tty);
  if (pump->console) {
    if (auto raw = setRawTerminal(Streams); !raw) {
      return raw.error()
          .wrapped("unable to set IO streams as raw terminal")
          .wrapped("unable to setup input stream");
    }
    InputStream = std::make_shared<DetachKeyFilter>(
        InputStream, DetachKeys.empty() ? DetachKeyFilter::kDefaultSequence : DetachKeys);
  }
  pump->input = InputStream;
  if (pump->console && Streams.In.savedState()) pump->stops = RawModeStops::start(Streams);
  pump->end_by_character = pump->console && !Streams.In.savedState();
  struct RestoreOnReturn {
    Pump& pump;
    ~RestoreOnReturn() { pump.restore(); }
  } on_return{*pump};

  const bool has_output = OutputStream || ErrorStream;
  if (has_output) {
    std::thread(copyEngineToConsole, pump, OutputStream, ErrorStream, Tty).detach();
  }
  std::thread(copyConsoleToEngine, pump).detach();
  return pump->outcome(has_output);
}

}  // namespace vornex::cli
