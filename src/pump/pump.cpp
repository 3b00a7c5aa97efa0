#include "src/pump/pump.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "src/base/sys.hpp"
#include "src/base/terminal.hpp"
#include "src/console/console_io.hpp"
#include "src/console/detach_filter.hpp"
#include "src/console/job_control.hpp"
#include "src/logger/log.hpp"
#include "src/pump/demux.hpp"
#include "src/pump/pump_end.hpp"
#include "src/signals/signal_hub.hpp"

namespace vornex::pump {
namespace {

// Big enough that streaming costs few system calls per megabyte.
constexpr std::size_t kCopyBufferBytes = 128 * 1024;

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

// What the copiers and Pump::run share.  The copiers are detached threads
// that may outlive run (one can stay blocked in a read of the console), so
// they hold this, not the Pump's members.
struct Copiers {
  Copiers(const console::Console& console, std::shared_ptr<engine::AttachedConnection> connection,
          bool tty_input)
      : console(console), connection(std::move(connection)), tty_input(tty_input) {}

  // With a TTY, puts the console back and closes the input, at most once;
  // callers that come while it runs wait.  Without one there is no console
  // state to put back.
  void restore() {
    if (!tty_input) return;
    std::call_once(restored_, [&] {
      restore_started_.store(true, std::memory_order_release);
      (void)console::restoreTerminal(console, input.get());
      if (stops) stops->end();
    });
  }
  // Set before the console input is closed, so a copier that the close wakes
  // already sees it.
  bool restoreStarted() const { return restore_started_.load(std::memory_order_acquire); }

  const console::Console& console;
  std::shared_ptr<engine::AttachedConnection> connection;
  std::shared_ptr<ReadCloser> input;             // may be absent; set before the copiers start
  std::shared_ptr<console::RawModeStops> stops;  // with raw mode; set before the copiers start
  const bool tty_input;           // a TTY run with console input: raw mode, detach keys
  bool end_by_character = false;  // console input of a TTY run that is not raw (NORAW)
  PumpEnd end;

 private:
  std::once_flag restored_;
  std::atomic<bool> restore_started_{false};
};

// The engine's output to the console: unchanged with a TTY (the console is
// restored as soon as it ends), split into out and err without one.
void copyEngineToConsole(std::shared_ptr<Copiers> pump, std::shared_ptr<Writer> out,
                         std::shared_ptr<Writer> err, bool tty) {
  Status result;
  if (out && tty) {
    result = copyAll(*pump->connection, *out);
    pump->restore();
  } else {
    result = demultiplex(*pump->connection, out.get(), err.get());
  }
  log().debug().msg("[hijack] End of stdout");
  if (!result) log().warn().error(result.error()).msg("Error receiveStdout");
  pump->end.outputEnded(std::move(result));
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
void sendEndOfInput(Copiers& pump, const LineTrackingWriter* sent) {
  if (sent != nullptr && pump.end_by_character) {
    std::string end_of_file(sent->atLineStart() ? 1 : 2, LineTrackingWriter::kEndOfFile);
    if (auto written = pump.connection->write(end_of_file); !written) {
      log().warn().error(written.error()).msg("Couldn't send EOF");
    }
    return;
  }
  if (auto closed = pump.connection->closeWrite(); !closed) {
    log().warn().error(closed.error()).msg("Couldn't send EOF");
  }
}

// The console's input to the engine, then its end; the detach keys end the
// pump instead.
void copyConsoleToEngine(std::shared_ptr<Copiers> pump) {
  if (!pump->input) {
    sendEndOfInput(*pump, nullptr);
    pump->end.inputEnded();
    return;
  }
  LineTrackingWriter sent(*pump->connection);
  Status result = copyAll(*pump->input, sent);
  const bool detached = !result && result.error().kind() == ErrorKind::detach;
  // Once the output has ended and restored the console, the run is over: a
  // failure now (keys typed as the command ended, sent into the connection
  // the engine has already closed) is no fault of the input.  The copier
  // leaves quietly, as if still waiting for a key.
  if (pump->tty_input && pump->restoreStarted() && !result && !detached) return;
  pump->restore();
  log().debug().msg("[hijack] End of stdin");
  if (detached) {
    pump->end.detached(result.error());
    return;
  }
  if (!result) log().warn().error(result.error()).msg("Error sendStdin");
  sendEndOfInput(*pump, &sent);
  pump->end.inputEnded();
}

}  // namespace

Status Pump::run() {
  auto pump = std::make_shared<Copiers>(console, connection, input && tty);
  if (pump->tty_input) {
    if (auto raw = console::setRawTerminal(console); !raw) {
      return raw.error()
          .wrapped("unable to set IO streams as raw terminal")
          .wrapped("unable to setup input stream");
    }
    input = std::make_shared<console::DetachKeyFilter>(
        input, detach_keys.empty() ? console::DetachKeyFilter::kDefaultSequence : detach_keys);
  }
  pump->input = input;
  if (pump->tty_input && console.in.savedState())
    pump->stops = console::RawModeStops::start(console);
  pump->end_by_character = pump->tty_input && !console.in.savedState();
  struct RestoreOnReturn {
    Copiers& pump;
    ~RestoreOnReturn() { pump.restore(); }
  } on_return{*pump};

  const bool has_output = output || error;
  if (has_output) std::thread(copyEngineToConsole, pump, output, error, tty).detach();
  std::thread(copyConsoleToEngine, pump).detach();
  return pump->end.outcome(has_output);
}

}  // namespace vornex::pump
