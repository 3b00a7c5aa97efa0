#include "src/run/run.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "src/base/exit_deadline.hpp"
#include "src/base/last_words.hpp"
#include "src/base/sys.hpp"
#include "src/base/terminal.hpp"
#include "src/console/foreground.hpp"
#include "src/logger/log.hpp"
#include "src/session/window_size.hpp"

namespace vornex::run {

// The console input read in one turn, as the detach filter reads it: the
// bytes once, then nothing (which is no end) until the next turn.
class ChunkInput final : public Reader {
 public:
  void set(std::string_view bytes) { bytes_ = bytes; }
  bool empty() const { return bytes_.empty(); }
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    std::size_t count = std::min(size, bytes_.size());
    std::copy_n(bytes_.data(), count, buffer);
    bytes_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view bytes_;
};

namespace {

// Big enough that streaming costs few system calls per megabyte.
constexpr std::size_t kReadBytes = 128 * 1024;
// Reads of the stream in one turn of the loop, while each fills the buffer.
constexpr int kReadsPerTurn = 4;
// A terminal's end-of-file character (Ctrl-D).
constexpr char kEndOfFile = '\x04';
// How long the command may take to be seen as ended once its stream has.
constexpr std::chrono::milliseconds kStillRunningPoll{10};
constexpr std::chrono::milliseconds kStillRunningPatience{2000};
// How often a job in the background looks whether it has the terminal again:
// a shell's `fg` of a job that `bg` already continued sends no SIGCONT.
constexpr std::chrono::milliseconds kForegroundCheck{100};
// How often a job that sudo keeps in the background of its terminal asks for
// the foreground again.
constexpr std::chrono::milliseconds kTerminalAskPause{1000};
// How long the end may spend on the log's cleanup of old backups.
constexpr std::chrono::milliseconds kLogWorkPatience{1000};
// The first resize, refused by an exec that is just starting, is tried again.
constexpr int kResizeRetries = 5;
constexpr std::chrono::milliseconds kResizeRetryPause{10};
// The proof's first question, and its pause while the engine has not
// recorded the process yet, doubling from there.  The engine records it some
// 50 ms into a start; questions in the first few milliseconds only slow the
// start itself (with the first at once and pauses from 2 ms, a start of
// `true` took the engine 3 ms longer; from 12 ms, 0.7 ms).
constexpr std::chrono::milliseconds kFirstProofPause{12};

constexpr std::string_view kOutputNames[] = {"copying", "ended", "taken"};
constexpr std::string_view kInputNames[] = {"copying", "ended", "detached", "detach_taken"};
constexpr std::string_view kStopNames[] = {"foreground", "stopped", "continued", "background"};

template <class State>
std::string_view nameOf(const std::string_view* names, State state) {
  return names[static_cast<std::size_t>(state)];
}

// A named state's change: one debug line with "from" and "to", so a run's
// end can be read from the log.
template <class State>
void changeState(State& current, State next, const std::string_view* names,
                 std::string_view message) {
  if (current == next) return;
  log().debug().text("from", nameOf(names, current)).text("to", nameOf(names, next)).msg(message);
  current = next;
}

void writeLine(const EndLine& line) {
  Line written = log().begin(line.level);
  if (line.error) written.error(*line.error);
  written.msg(line.message);
}

int millisecondsUntil(Run::Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Run::Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60 * 60 * 1000));
}

void earliest(std::optional<Run::Clock::time_point>& soonest,
              const std::optional<Run::Clock::time_point>& when) {
  if (when && (!soonest || *when < *soonest)) soonest = when;
}

bool due(std::optional<Run::Clock::time_point>& when, Run::Clock::time_point now) {
  if (!when || *when > now) return false;
  when.reset();
  return true;
}

short pollEvents(engine::IoWait wait) {
  switch (wait) {
    case engine::IoWait::readable:
      return POLLIN;
    case engine::IoWait::writable:
      return POLLOUT;
    case engine::IoWait::none:
      break;
  }
  return 0;
}

}  // namespace

Run::Run(const session::Session& session, command::CommandTarget target, RunSetup setup,
         StartingDispositions starting, std::unique_ptr<record::RunRecord> record)
    : session_(session),
      console_(session.console),
      relay_(*session.client, std::move(target)),
      setup_(std::move(setup)),
      starting_(std::move(starting)),
      has_output_(setup_.attach_stdout || setup_.attach_stderr),
      tty_input_(setup_.tty && setup_.attach_stdin),
      follows_window_(setup_.tty && session.console.in.isTerminal()),
      record_(std::move(record)) {}

void Run::execute() {
  // Every piece the run needs exists before the command starts: a machine
  // that cannot give it one (no thread under a pids limit) stops the
  // launcher here, with no command left behind.
  // Before the helpers start: their first allocations would contend with
  // these for the process's memory map.
  read_buffer_.reset(new char[kReadBytes]);
  input_buffer_.reset(new char[kReadBytes]);
  auto signals = SignalReader::open(starting_);
  if (!signals) log().fatal().error(signals.error()).msg("cannot take the run's signals");
  signals_.emplace(std::move(signals.value()));
  auto mailbox = Mailbox::open();
  if (!mailbox) log().fatal().error(mailbox.error()).msg("cannot start the run");
  mailbox_ = std::move(mailbox.value());
  auto workers = EngineWorkers::start();
  if (!workers) log().fatal().error(workers.error()).msg("cannot start the run");
  workers_ = std::move(workers.value());
  if (has_output_) {
    const int err_fd = setup_.tty ? console_.out.fd() : console_.err;
    auto writer = console::OutputWriter::start(console_.out.fd(), err_fd);
    if (!writer) log().fatal().error(writer.error()).msg("cannot start the run");
    writer_ = std::move(writer.value());
  }

  // An exception that escapes a helper is handed to the loop as a fatal
  // end; one that escapes the loop itself does the minimum and exits.
  last_words::onEscapedException(
      [](void* context) {
        Run* run = static_cast<Run*>(context);
        run->mailbox_->post([run] {
          run->finish(run->fatalFacts(Error("an unexpected exception ended a helper")));
        });
      },
      this);

  startCommand();
  while (!ending()) turn(Clock::now() + std::chrono::hours(1));
  endRun();
}

EndFacts Run::fatalFacts(const Error& error) const {
  EndFacts facts;
  facts.reason = EndReason::fatal_report;
  facts.tty = setup_.tty;
  facts.command_started = started_ || start_sent_;
  facts.write_report = [error] { log().begin(Level::fatal).error(error).msg(""); };
  return facts;
}

void Run::finish(EndFacts facts) {
  if (end_facts_) {
    log().debug().text("why", endReasonName(facts.reason)).msg("[end] the run is ending already");
    return;
  }
  end_facts_ = std::move(facts);
}

// ---------------------------------------------------------------- the loop

void Run::turn(Clock::time_point limit) {
  fireTimers();
  std::optional<Clock::time_point> wake = nextTimer();
  if (!wake || limit < *wake) wake = limit;

  struct pollfd fds[7];
  nfds_t count = 0;
  auto watch = [&](int fd, short events) -> int {
    if (fd < 0 || events == 0) return -1;
    fds[count] = {fd, events, 0};
    return static_cast<int>(count++);
  };
  const int signal_at = watch(signals_->fd(), POLLIN);
  const int mail_at = watch(mailbox_->fd(), POLLIN);
  const int writer_at = writer_ ? watch(writer_->wakeFd(), POLLIN) : -1;
  const int console_at = wantsConsoleRead() ? watch(console_.in.fd(), POLLIN) : -1;
  short stream_events = 0;
  bool buffered = false;
  if (stream_ != nullptr) {
    if (wantsStreamRead()) {
      stream_events |= pollEvents(read_wait_);
      buffered = stream_->hasBuffered();
    }
    if (write_wait_ != engine::IoWait::none) stream_events |= pollEvents(write_wait_);
  }
  const int stream_at = stream_ != nullptr ? watch(stream_->pollFd(), stream_events) : -1;
  const int process_at = !watched_gone_ ? watch(watched_pidfd_, POLLIN) : -1;

  const int timeout = buffered ? 0 : millisecondsUntil(*wake);
  int ready = ::poll(fds, count, timeout);
  if (ready < 0) {
    if (errno == EINTR) return;
    finish(fatalFacts(sys::systemError("poll", errno)));
    return;
  }
  auto fired = [&](int at) { return at >= 0 && fds[at].revents != 0; };

  if (fired(signal_at)) {
    while (auto signo = signals_->next()) takeSignal(*signo);
  }
  if (fired(mail_at)) {
    for (auto& done : mailbox_->takeAll()) done();
  }
  if (fired(writer_at)) writerChanged();
  if (fired(console_at)) readConsole();
  if (stream_ != nullptr && (fired(stream_at) || buffered)) {
    if (write_wait_ != engine::IoWait::none || !to_engine_.empty() || end_to_send_) {
      flushToEngine();
    }
    if (wantsStreamRead()) readStream();
  }
  if (fired(process_at)) watched_gone_ = true;
}

bool Run::runUntil(const std::function<bool()>& done, Clock::time_point limit) {
  while (!done()) {
    if (Clock::now() >= limit) return false;
    turn(limit);
  }
  return true;
}

std::optional<Run::Clock::time_point> Run::nextTimer() const {
  // As fireTimers: none in the end, so a timer a late answer sets (a resize
  // retry) neither fires nor wakes the end's turns for nothing.
  if (ending()) return std::nullopt;
  std::optional<Clock::time_point> soonest;
  earliest(soonest, proof_at_);
  earliest(soonest, exit_ask_at_);
  earliest(soonest, resize_at_);
  earliest(soonest, foreground_check_at_);
  return soonest;
}

void Run::fireTimers() {
  // The end has its own course: nothing new starts in it.
  if (ending()) return;
  const auto now = Clock::now();
  if (due(proof_at_, now)) askProof();
  if (due(exit_ask_at_, now)) askExitStatus();
  if (due(resize_at_, now)) requestResize();
  if (due(foreground_check_at_, now)) checkForeground();
}

// ---------------------------------------------------------------- the start

void Run::startCommand() {
  const std::string exec_id = relay_.target().exec_id;
  engine::EngineClient& client = *session_.client;
  if (setup_.resize_beside_start && follows_window_) {
    // Only an early try: the first resize below follows the start all the
    // same, and a refusal is just a debug line.
    // One resize at a time: one the engine holds keeps one helper, never
    // both, and the first resize after the start waits for it.
    session::ConsoleSize size = session::consoleSize(session_);
    resize_in_flight_ = true;
    workers_->post([this, &client, exec_id, size] {
      Status resized = session::resizeTtyTo(client, exec_id, size.height, size.width);
      mailbox_->post([this, resized] {
        resize_in_flight_ = false;
        if (resize_again_) {
          resize_again_ = false;
          requestResize();
        }
      });
    });
  }
  // Before the request: a start whose answer never comes has its line too.
  recordStart();
  start_sent_ = true;
  const bool tty = setup_.tty;
  workers_->post([this, &client, exec_id, tty] {
    auto attached = client.attachExec(exec_id, tty);
    mailbox_->post(
        [this, attached = std::move(attached)]() mutable { commandStarted(std::move(attached)); });
  });
}

void Run::commandStarted(Result<std::shared_ptr<engine::AttachedConnection>> attached) {
  if (!attached) {
    // Once the request is out the engine may have started the command
    // whatever became of its answer: the end looks for it and hangs it up.
    start_sent_ = attached.error().kind() == ErrorKind::start_unconfirmed;
    start_error_ = attached.error();
    finish(fatalFacts(attached.error()));
    return;
  }
  started_ = true;
  connection_ = std::move(attached.value());
  stream_ = connection_->steps();
  Status stepping = stream_ != nullptr ? stream_->enterStepMode()
                                       : Status(Error("the connection cannot be driven"));
  if (!stepping) {
    stream_ = nullptr;
    finish(pumpFailed(stepping.error(), setup_.tty));
    return;
  }
  // An answer that comes once the run is ending only brings the stream
  // whose rest the end copies: the console stays as the end left it.
  if (ending()) {
    if (!setup_.attach_stdin) {
      end_to_send_ = true;
      setInput(InputState::ended);
      flushToEngine();
    }
    return;
  }

  if (tty_input_) {
    if (auto raw = console::setRawTerminal(console_, setup_.raw_mode); !raw) {
      finish(pumpFailed(raw.error()
                            .wrapped("unable to set IO streams as raw terminal")
                            .wrapped("unable to setup input stream"),
                        setup_.tty));
      return;
    }
    chunk_ = std::make_shared<ChunkInput>();
    filter_ = std::make_unique<console::DetachKeyFilter>(
        chunk_, setup_.detach_keys.empty() ? console::DetachKeyFilter::kDefaultSequence
                                           : std::string_view(setup_.detach_keys));
    // A TTY console left in its own modes ends its input the way a user at a
    // terminal does (Ctrl-D), see inputEnded.
    end_by_character_ = !console_.in.savedState().has_value();
  }
  background_ = console_.in.isTerminal() && terminal::inBackground(console_.in.fd());
  output_held_ = follows_window_ && background_;
  if (console_.in.suspended()) changeStopState(StopState::background);
  if (background_) {
    foreground_check_at_ = Clock::now() + kForegroundCheck;
    askSudoForTheTerminal();
  }
  if (!setup_.attach_stdin) {
    // Nothing to read: the engine hears of the input's end at once.
    end_to_send_ = true;
    setInput(InputState::ended);
    flushToEngine();
  }

  proof_give_up_ = Clock::now() + command::kPidPatience;
  proof_at_ = Clock::now() + kFirstProofPause;
  proof_pause_ = 2 * kFirstProofPause;
  if (follows_window_ && !background_) {
    first_resize_ = true;
    resize_retries_left_ = kResizeRetries;
    requestResize();
  }
}

// ---------------------------------------------------------------- output

bool Run::wantsStreamRead() const {
  if (!has_output_ || stream_over_ || output_held_) return false;
  if (writer_ && writer_->pendingBytes() >= console::OutputWriter::kBacklogBytes) return false;
  return true;
}

void Run::readStream() {
  Result<engine::IoStep> step = stream_->tryRead(read_buffer_.get(), kReadBytes);
  if (!step) {
    outputEnded(step.error());
    return;
  }
  if (step->bytes > 0) {
    read_wait_ = engine::IoWait::readable;
    passOutput(std::string_view(read_buffer_.get(), step->bytes));
    // A full buffer says more is waiting: read on while it lasts, without a
    // turn of poll for each chunk, a few times at most so the console's
    // input is never kept waiting for long.
    for (int more = 0; more < kReadsPerTurn && step->bytes == kReadBytes; ++more) {
      if (!wantsStreamRead()) return;
      step = stream_->tryRead(read_buffer_.get(), kReadBytes);
      if (!step) {
        outputEnded(step.error());
        return;
      }
      if (step->bytes == 0) {
        if (step->wait != engine::IoWait::none)
          read_wait_ = step->wait;
        else
          readStream();  // the end: as above
        return;
      }
      passOutput(std::string_view(read_buffer_.get(), step->bytes));
    }
    return;
  }
  if (step->wait == engine::IoWait::none) {
    if (!setup_.tty) {
      std::vector<pump::Piece> pieces;
      Status finished = splitter_.finish(pieces);
      for (auto& piece : pieces) {
        writer_->queue(piece.target == pump::StreamTarget::out ? console::OutputTarget::out
                                                               : console::OutputTarget::err,
                       std::move(piece.bytes));
      }
      if (!finished) {
        outputEnded(finished);
        return;
      }
    }
    outputEnded(Status::success());
    return;
  }
  read_wait_ = step->wait;
}

void Run::passOutput(std::string_view bytes) {
  if (setup_.tty) {
    if (setup_.attach_stdout) writer_->queue(console::OutputTarget::out, std::string(bytes));
    return;
  }
  std::vector<pump::Piece> pieces;
  Status fed = splitter_.feed(bytes, pieces);
  for (auto& piece : pieces) {
    const bool out = piece.target == pump::StreamTarget::out;
    if (out ? !setup_.attach_stdout : !setup_.attach_stderr) continue;
    writer_->queue(out ? console::OutputTarget::out : console::OutputTarget::err,
                   std::move(piece.bytes));
  }
  if (!fed) outputEnded(fed);
}

void Run::outputEnded(Status result) {
  if (stream_over_) return;
  stream_over_ = true;
  output_result_ = std::move(result);
  if (!ending()) takeOutputWhenWritten();
}

void Run::takeOutputWhenWritten() {
  if (!stream_over_ || output_ != OutputState::copying) return;
  // The stream's end, and what failed, come after everything it brought is
  // on the console, in the order it came.
  if (writer_ && !writer_->idle()) return;
  if (writer_ && output_result_) {
    if (auto failure = writer_->failure()) output_result_ = *failure;
  }
  log().debug().msg("[hijack] End of stdout");
  if (!output_result_) log().warn().error(output_result_.error()).msg("Error receiveStdout");
  setOutput(OutputState::ended);
  setOutput(OutputState::taken);
  // With a TTY the console is the user's again as soon as the command's
  // output is on it (written in raw mode to the last byte).
  if (setup_.tty) restoreConsole();
  // A stream cut without its TLS close_notify: the engine may still tell how
  // the command ended, so it is asked once, and the run fails either way.
  if (!output_result_ && !cutWithoutCloseNotify()) {
    finish(pumpFailed(output_result_.error(), setup_.tty));
    return;
  }
  afterStream();
}

bool Run::cutWithoutCloseNotify() const {
  return !output_result_ && output_result_.error().kind() == ErrorKind::tls_truncated;
}

void Run::writerChanged() {
  writer_->clearWake();
  if (ending()) return;
  // A console that takes no more output ends the copy: the stream is read
  // no further.
  if (auto failure = writer_->failure(); failure && !stream_over_) outputEnded(*failure);
  takeOutputWhenWritten();
}

// ---------------------------------------------------------------- input

bool Run::wantsConsoleRead() const {
  if (!started_ || ending() || console_closed_ || input_ != InputState::copying) return false;
  if (!setup_.attach_stdin || !to_engine_.empty()) return false;
  // A job in the background that read its terminal would be stopped; its
  // keys belong to the foreground job.
  return !background_;
}

void Run::readConsole() {
  ssize_t got = sys::readSome(console_.in.fd(), input_buffer_.get(), kReadBytes);
  if (got < 0 && errno == EAGAIN) return;
  if (got < 0 && errno != EIO) {
    inputEnded(sys::systemError("read", "/dev/stdin", errno));
    return;
  }
  if (got <= 0) {
    // A terminal that hung up reports EIO: that is the end of the input.
    inputEnded(Status::success());
    return;
  }
  std::string_view bytes(input_buffer_.get(), static_cast<std::size_t>(got));
  if (!filter_) {
    sendToEngine(bytes);
    return;
  }
  chunk_->set(bytes);
  char filtered[1024];
  for (;;) {
    Result<std::size_t> passed = filter_->read(filtered, sizeof filtered);
    if (!passed) {
      inputEnded(passed.error());
      return;
    }
    if (*passed > 0) sendToEngine(std::string_view(filtered, *passed));
    if (*passed == 0 && chunk_->empty()) break;
  }
}

void Run::sendToEngine(std::string_view bytes) {
  if (bytes.empty()) return;
  const char last = bytes.back();
  at_line_start_ = last == '\n' || last == '\r' || last == kEndOfFile;
  to_engine_.append(bytes);
  flushToEngine();
}

void Run::inputEnded(Status result) {
  if (input_ != InputState::copying) return;
  const bool detached = !result && result.error().kind() == ErrorKind::detach;
  if (tty_input_) restoreConsole();
  console_closed_ = true;
  log().debug().msg("[hijack] End of stdin");
  if (detached) {
    setInput(InputState::detached);
    setInput(InputState::detach_taken);
    finish(pumpFailed(result.error(), setup_.tty));
    return;
  }
  if (!result) log().warn().error(result.error()).msg("Error sendStdin");
  // With a TTY the command reads from the container's terminal, which sees
  // no end of input in a half-close: Podman keeps the session open, Docker
  // ends it, leaving the command running and its last output unsent.  A
  // terminal left in its own modes (NORAW), whose user typed Ctrl-D, is
  // therefore ended the way a user at a terminal ends it, with the
  // end-of-file character, and the connection stays open for the output
  // until the command has gone.  Raw-mode input sends Ctrl-D as typed; its
  // end (a hang-up) still half-closes.  Without a TTY the half-close is the
  // end of input the command sees.
  if (end_by_character_ && setup_.attach_stdin) {
    to_engine_.append(at_line_start_ ? 1 : 2, kEndOfFile);
  } else {
    end_to_send_ = true;
  }
  setInput(InputState::ended);
  flushToEngine();
}

void Run::flushToEngine() {
  if (stream_ == nullptr) return;
  write_wait_ = engine::IoWait::none;
  while (!to_engine_.empty()) {
    // What the connection took stays in the buffer until all of it is gone:
    // no copying of the rest after each partial write.
    Result<engine::IoStep> step =
        stream_->tryWrite(std::string_view(to_engine_).substr(to_engine_sent_));
    if (!step) {
      to_engine_.clear();
      to_engine_sent_ = 0;
      if (input_ == InputState::copying) {
        inputEnded(step.error());
      } else {
        log().warn().error(step.error()).msg("Couldn't send EOF");
        end_to_send_ = false;
        input_end_sent_ = true;
        if (!has_output_ && !ending()) afterStream();
      }
      return;
    }
    if (step->bytes == 0) {
      write_wait_ = step->wait;
      return;
    }
    to_engine_sent_ += step->bytes;
    if (to_engine_sent_ == to_engine_.size()) {
      to_engine_.clear();
      to_engine_sent_ = 0;
    }
  }
  if (!end_to_send_) {
    if (input_ != InputState::copying && !input_end_sent_) {
      input_end_sent_ = true;
      if (!has_output_ && !ending()) afterStream();
    }
    return;
  }
  Result<engine::IoStep> step = stream_->trySendEnd();
  if (step && step->wait != engine::IoWait::none) {
    write_wait_ = step->wait;
    return;
  }
  end_to_send_ = false;
  input_end_sent_ = true;
  if (!step) log().warn().error(step.error()).msg("Couldn't send EOF");
  // Without output to wait for, the run is over once the engine has the
  // input's end.
  if (!has_output_ && !ending()) afterStream();
}

// ---------------------------------------------------------------- the exit code

void Run::afterStream() {
  if (exit_asked_) return;
  exit_asked_ = true;
  // The proof is for signals during the run: once the stream is over, the
  // exit code is all that is asked.
  proof_at_.reset();
  exit_patience_end_ = Clock::now() + kStillRunningPatience;
  // One question at a time keeps the run on one connection to the engine:
  // a proof under way is answered first.
  if (!proof_in_flight_) askExitStatus();
}

void Run::askExitStatus() {
  engine::EngineClient& client = *session_.client;
  workers_->post([this, &client, exec_id = relay_.target().exec_id] {
    auto inspected = client.inspectExec(exec_id);
    mailbox_->post([this, inspected = std::move(inspected)] {
      if (ending()) return;
      if (cutWithoutCloseNotify()) {
        finish(cutStreamWithStatus(output_result_.error(), inspected, setup_.tty));
        return;
      }
      auto facts = exitStatusFrom(inspected, setup_.tty, Clock::now() >= exit_patience_end_);
      if (!facts) {
        exit_ask_at_ = Clock::now() + kStillRunningPoll;
        return;
      }
      if (facts->reason == EndReason::command_exited) (void)connection_->close();
      finish(std::move(*facts));
    });
  });
}

// ---------------------------------------------------------------- the proof

void Run::askProof() {
  if (proof_in_flight_ || exit_asked_ || ending()) return;
  proof_in_flight_ = true;
  engine::EngineClient& client = *session_.client;
  workers_->post([this, &client, target = relay_.target()] {
    // A command that has ended already, or an engine whose numbers name no
    // process here (a remote one), leaves nothing to keep; a signal says why
    // when it comes.
    auto found = command::findCommandProcessOnce(client, target);
    std::shared_ptr<const command::CommandProcess> process;
    bool again = false;
    if (found && found->has_value()) {
      process = std::make_shared<const command::CommandProcess>(std::move(**found));
      relay_.keep(process);
    } else {
      again = found.ok();
    }
    mailbox_->post([this, again] {
      proof_in_flight_ = false;
      if (ending()) return;
      if (exit_asked_) {
        askExitStatus();
        return;
      }
      if (!again || Clock::now() >= proof_give_up_) return;
      proof_at_ = Clock::now() + proof_pause_;
      proof_pause_ *= 2;
    });
  });
}

// ---------------------------------------------------------------- the window

void Run::requestResize() {
  if (!follows_window_ || !started_ || ending()) return;
  if (resize_in_flight_) {
    resize_again_ = true;
    return;
  }
  session::ConsoleSize size = session::consoleSize(session_);
  if (size.height == 0 && size.width == 0) return;
  resize_in_flight_ = true;
  engine::EngineClient& client = *session_.client;
  workers_->post([this, &client, exec_id = relay_.target().exec_id, size] {
    Status resized = session::resizeTtyTo(client, exec_id, size.height, size.width);
    mailbox_->post([this, resized] { resizeDone(resized); });
  });
}

void Run::resizeDone(const Status& status) {
  resize_in_flight_ = false;
  if (first_resize_) {
    if (status) {
      first_resize_ = false;
    } else if (resize_retries_left_-- > 0) {
      resize_at_ = Clock::now() + kResizeRetryPause;
    } else {
      first_resize_ = false;
      log().warn().error(status).msg("failed to resize tty, using default size");
    }
  }
  if (resize_again_) {
    resize_again_ = false;
    requestResize();
  }
}

// ---------------------------------------------------------------- signals

void Run::takeSignal(int signo) {
  const SignalRule* rule = signalRule(signo);
  if (rule == nullptr) return;
  switch (rule->role) {
    case SignalRole::pass_on:
      if (ending()) return;
      workers_->post([this, signo] { (void)relay_.passOn(signo, command::Reach::process); });
      return;
    case SignalRole::end_run: {
      EndFacts facts;
      facts.reason = EndReason::termination_signal;
      facts.tty = setup_.tty;
      facts.signo = signo;
      finish(std::move(facts));
      return;
    }
    case SignalRole::window_change:
      requestResize();
      return;
    case SignalRole::job_stop:
      stopFor(signo);
      return;
    case SignalRole::job_continue:
      checkForeground();
      return;
    case SignalRole::ignore:
      return;
  }
}

void Run::stopFor(int signo) {
  const bool raw_mode = console_.in.savedState().has_value() && !ending();
  // In the background the terminal is another job's, its modes are not ours
  // to change; they were put back when this job left it.
  if (raw_mode && !terminal::inBackground(console_.in.fd())) {
    console_.in.restoreSavedModes(console::ConsoleStream::Restore::for_now);
  }
  if (raw_mode) changeStopState(StopState::stopped);
  if (auto stopped = signals_->stopProcess(signo); !stopped) {
    log().debug().error(stopped.error()).msg("");
  }
  if (raw_mode) changeStopState(StopState::continued);
  checkForeground();
}

void Run::checkForeground() {
  if (!console_.in.isTerminal()) return;
  const bool was_background = background_;
  background_ = terminal::inBackground(console_.in.fd());
  output_held_ = follows_window_ && background_ && !ending();
  if (background_) {
    if (console_.in.suspended()) changeStopState(StopState::background);
    foreground_check_at_ = Clock::now() + kForegroundCheck;
    askSudoForTheTerminal();
    return;
  }
  foreground_check_at_.reset();
  if (ending()) return;
  if (console_.in.suspended()) {
    changeStopState(StopState::foreground);
    if (!console_.in.resumeRawMode()) return;
    // A window change while in the background went to another job.
    requestResize();
  } else if (stop_state_ != StopState::foreground) {
    changeStopState(StopState::foreground);
  } else if (was_background) {
    requestResize();
  }
}

void Run::askSudoForTheTerminal() {
  if (!setup_.attach_stdin || ending()) return;
  const auto now = Clock::now();
  if (asked_for_terminal_ && now < *asked_for_terminal_ + kTerminalAskPause) return;
  const int fd = console_.in.fd();
  if (!console::parkedBySudo(::tcgetpgrp(fd), ::getsid(0), ::getpgrp())) return;
  asked_for_terminal_ = now;
  // What the kernel does to a background job that sets its terminal's modes
  // (or reads it): the whole group stops, and sudo, which waits for exactly
  // that, gives it the foreground and continues it.
  log().debug().msg("[stops] asking sudo for the terminal");
  ::kill(0, console_.in.savedState() ? SIGTTOU : SIGTTIN);
}

void Run::changeStopState(StopState next) {
  changeState(stop_state_, next, kStopNames, "[stops] console");
}

void Run::setOutput(OutputState state) {
  changeState(output_, state, kOutputNames, "[pump] output");
}

void Run::setInput(InputState state) {
  changeState(input_, state, kInputNames, "[pump] input");
}

void Run::restoreConsole() {
  console_.in.restoreSavedModes();
  console_closed_ = true;
}

// ---------------------------------------------------------------- the end

// The command side of the end: the engine is asked through the helpers while
// the loop goes on copying the stream, and the command's end is watched
// through its pidfd in the loop.
class Run::LoopCommand final : public CommandSide {
 public:
  LoopCommand(Run& run, std::chrono::milliseconds find_patience)
      : run_(run), find_patience_(find_patience) {}

  std::optional<command::Aftermath> give(int signo, command::Reach reach,
                                         bool kept_proof_only) override {
    if (!process_) {
      if (kept_proof_only) {
        process_ = run_.relay_.kept();
        if (!process_) {
          command::noteNotPassedOn(Error("the command's process was never proven"), signo);
          return std::nullopt;
        }
      } else {
        process_ = run_.findWithin(signo, find_patience_);
      }
    }
    if (!process_) return std::nullopt;
    if (!process_->stillAlive()) return command::Aftermath::gone;
    command::deliver(*process_, run_.relay_.target(), signo, reach);
    if (auto ignored = process_->ignores(signo); ignored && ignored.value()) {
      return command::Aftermath::ignores;
    }
    run_.watched_pidfd_ = process_->pollFd();
    run_.watched_gone_ = false;
    const auto watch_end = std::min(Clock::now() + kExitWatch, run_.end_work_limit_);
    return run_.runUntil([&] { return run_.watched_gone_; }, watch_end)
               ? command::Aftermath::gone
               : command::Aftermath::still_runs;
  }
  bool stillRuns() override { return process_ && process_->stillAlive(); }
  long long pid() const override { return process_ ? process_->pid() : 0; }

 private:
  Run& run_;
  std::chrono::milliseconds find_patience_;
  std::shared_ptr<const command::CommandProcess> process_;
};

std::shared_ptr<const command::CommandProcess> Run::findWithin(int signo,
                                                               std::chrono::milliseconds patience) {
  struct Found {
    bool ready = false;
    std::shared_ptr<const command::CommandProcess> process;
  };
  auto found = std::make_shared<Found>();
  // Both helpers may be held by an engine that never answers: the kept proof
  // is the way then.
  workers_->post([this, signo, patience, found] {
    auto process = relay_.find(signo, patience);
    mailbox_->post([found, process] {
      found->ready = true;
      found->process = process;
    });
  });
  if (runUntil([&] { return found->ready; }, std::min(Clock::now() + patience, end_work_limit_))) {
    return found->process;
  }
  // No answer in time: the proof kept from the start still reaches the
  // command, and its pidfd never reaches a later holder of the number.
  auto kept = relay_.kept();
  if (kept && kept->stillAlive()) return kept;
  command::noteNotPassedOn(Error("the engine did not answer in time"), signo);
  return nullptr;
}

// ---------------------------------------------------------------- the record

namespace {

// A host without a system log (a container, a build machine) is not worth a
// line at every run; a system log that drops the record is.
void noteRecordFailure(const Status& sent) {
  if (!sent && sent.error().kind() != ErrorKind::unreachable) {
    log().debug().error(sent).msg("the system log did not take the run's record");
  }
}

}  // namespace

void Run::recordStart() {
  if (!record_) return;
  noteRecordFailure(record_->writeStart());
  // Until the end knows more: what an escaped exception would leave.
  record::EndFacts ahead;
  ahead.status = 1;
  ahead.why = endReasonName(EndReason::fatal_report);
  ahead.error = "an unexpected exception ended the run";
  ahead.stays = std::string(record::kStaysUnknown);
  record_->keepEndAhead(std::move(ahead));
}

record::EndFacts Run::recordEndFacts(const EndFacts& facts, int status) const {
  record::EndFacts end;
  end.status = status;
  end.why = endReasonName(facts.reason);
  if (facts.reason == EndReason::termination_signal) end.signo = facts.signo;
  if (facts.error) end.error = facts.error->text();
  if (facts.reason == EndReason::fatal_report && start_error_) {
    end.why = "start_failed";
    end.error = start_error_->text();
  }
  return end;
}

void Run::endRun() {
  const EndFacts facts = std::move(*end_facts_);
  const auto began = Clock::now();
  end_work_limit_ = began + kEndWorkBound;
  const EndPlan plan = planEnd(facts);
  // Whatever a reader of the output or the terminal does, the process is
  // gone within the bound, with the console back and the record's end line
  // sent: what is known of it now is kept for that.
  if (record_) {
    record::EndFacts ahead = recordEndFacts(facts, plan.status);
    if (plan.command.signo != 0) ahead.stays = std::string(record::kStaysUnknown);
    record_->keepEndAhead(std::move(ahead));
  }
  if (Status armed = ExitDeadline::arm(kEndBound, plan.status); !armed) {
    log().debug().error(armed).msg("[end] no bound on the end");
  }
  if (console_.in.isRaw() && facts.reason == EndReason::termination_signal &&
      facts.signo == SIGINT) {
    // As after an interrupt typed at a terminal, the shell's prompt starts on
    // a line of its own.
    [[maybe_unused]] auto written = sys::writeAll(STDOUT_FILENO, "\n");
  }
  // The console first: whatever happens next, the user's terminal echoes and
  // ends lines as before, and nothing makes it raw again.
  restoreConsole();
  output_held_ = false;

  const bool signalled = facts.reason == EndReason::termination_signal;
  LoopCommand command(*this, signalled ? kSignalFindPatience : kHangUpFindPatience);
  const CommandGiven given = giveCommandItsEnd(plan.command, command);
  // What the command writes on its way out still arrives, unless the user
  // left it (detach) or nobody can read it any more.
  const bool copies_rest = facts.reason != EndReason::detached &&
                           facts.reason != EndReason::output_failed && stream_ != nullptr;
  if (copies_rest) runUntil([&] { return stream_over_; }, end_work_limit_);
  if (writer_ && !writer_->failure()) {
    runUntil([&] { return writer_->idle() || writer_->failure().has_value(); }, end_work_limit_);
  }
  // What stays is decided now, with one last look, and the record says the
  // same as the lines.
  const EndOutcome outcome = concludeEnd(facts, given, command);
  if (record_) {
    record::EndFacts end = recordEndFacts(facts, outcome.status);
    end.stays = outcome.stays;
    noteRecordFailure(record_->writeEnd(std::move(end)));
  }
  for (const EndLine& line : outcome.lines) writeLine(line);
  if (outcome.report_last && facts.write_report) facts.write_report();
  // The log's cleanup of old backups, if one is pending, runs here, within
  // what is left of the end's bound; what does not fit is left to the next
  // run.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      began + kEndBound - std::chrono::milliseconds(100) - Clock::now());
  finishLogWork(std::clamp(left, std::chrono::milliseconds(0), kLogWorkPatience));
  sys::exitNow(outcome.status);
}

}  // namespace vornex::run
