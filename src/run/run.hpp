#pragma once
// The run: once the exec exists, one loop on the calling thread decides every
// event until the process ends: the console's input and output, the attached
// stream, every signal, the timers, the engine's answers during the run, and
// the end.  Blocking work has helpers the run starts before the command: the
// engine's requests (EngineWorkers) and the writes to standard output and
// error (console::OutputWriter), whose results come back through the
// Mailbox.  Nothing else touches the run's state, so nothing of it is locked.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/command/relay.hpp"
#include "src/console/detach_filter.hpp"
#include "src/console/output_writer.hpp"
#include "src/engine/transport.hpp"
#include "src/logger/system_record.hpp"
#include "src/pump/frame_splitter.hpp"
#include "src/run/end.hpp"
#include "src/run/engine_workers.hpp"
#include "src/run/mailbox.hpp"
#include "src/session/session.hpp"
#include "src/signals/signal_policy.hpp"
#include "src/signals/signal_reader.hpp"

namespace vornex::run {

// How long the end waits for the engine to name the command's process for a
// termination signal (it may not answer at all: the proof kept from the start
// is used then), and for the hang-up; how long it then watches whether the
// command ends.  All of the end after a signal (these, the rest of the
// stream, the lines) fits in kEndBound: the process is gone by then whatever
// the engine or a reader of the output does.
inline constexpr std::chrono::milliseconds kSignalFindPatience{800};
inline constexpr std::chrono::milliseconds kHangUpFindPatience{500};
inline constexpr std::chrono::milliseconds kExitWatch{300};
inline constexpr std::chrono::milliseconds kEndBound{2000};
// Within kEndBound: when the command's side and the rest of the stream must
// be over, so the lines have their time.
inline constexpr std::chrono::milliseconds kEndWorkBound{1600};

// What the run attaches, from the exec's configuration.
struct RunSetup {
  bool tty = false;
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
  std::string detach_keys;  // empty: Ctrl-P Ctrl-Q
  bool raw_mode = true;     // a TTY console goes raw (NORAW unset)
  // The engine holds a resize of an exec that has not started until it has,
  // so one sent beside the start gives the command its size from the first
  // moment (engines that take no size at creation).
  bool resize_beside_start = false;
};

class Run {
 public:
  using Clock = std::chrono::steady_clock;

  // The session lives for the whole process; starting: the signal
  // dispositions the launcher found at its start; record: the run's record
  // in the system log, its start written just before the start request and
  // its end as the run ends (none: no record).
  Run(const session::Session& session, command::CommandTarget target, RunSetup setup,
      StartingDispositions starting, std::unique_ptr<record::RunRecord> record = nullptr);

  // Takes the signals, starts the helpers (a failure is a fatal report, and
  // no command runs), starts the command and runs the loop until a reason to
  // end is recorded, then the end, its last phase.
  [[noreturn]] void execute();

  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

 private:
  enum class OutputState { copying, ended, taken };
  enum class InputState { copying, ended, detached, detach_taken };
  enum class StopState { foreground, stopped, continued, background };

  // The loop.
  void turn(Clock::time_point limit);
  // Records why the run ends; the first reason wins, a later one is a debug
  // line.  Handlers call it and return: the end runs after the loop.
  void finish(EndFacts facts);
  bool ending() const { return end_facts_.has_value(); }
  // A fatal report once the command may exist, as an end reason.
  EndFacts fatalFacts(const Error& error) const;
  // The end, once, outside every handler: the console put back, the command
  // given what the reason calls for, the rest of the stream, one last look
  // at what stays, the record, the lines, the exit.
  [[noreturn]] void endRun();
  // Turns until done() or limit.  True when done.
  bool runUntil(const std::function<bool()>& done, Clock::time_point limit);
  void fireTimers();
  std::optional<Clock::time_point> nextTimer() const;

  // The command's start and its answer.
  void startCommand();
  void commandStarted(Result<std::shared_ptr<engine::AttachedConnection>> attached);

  // The stream from the engine.
  bool wantsStreamRead() const;
  void readStream();
  void passOutput(std::string_view bytes);
  void outputEnded(Status result);
  void takeOutputWhenWritten();
  // The output ended with a stream cut without its TLS close_notify: one
  // inspection says how the command ended, then the run fails.
  bool cutWithoutCloseNotify() const;
  void writerChanged();

  // The console's input to the engine.
  bool wantsConsoleRead() const;
  void readConsole();
  void sendToEngine(std::string_view bytes);
  void inputEnded(Status result);
  void flushToEngine();

  // After the stream: the exit code.
  void afterStream();
  void askExitStatus();

  // The command's process, proven while the run goes on.
  void askProof();

  // The window.
  void requestResize();
  void resizeDone(const Status& status);

  // Signals.
  void takeSignal(int signo);
  void stopFor(int signo);
  void checkForeground();
  void changeStopState(StopState next);
  void askSudoForTheTerminal();

  // The system log's record.
  void recordStart();
  record::EndFacts recordEndFacts(const EndFacts& facts, int status) const;

  void setOutput(OutputState state);
  void setInput(InputState state);
  void restoreConsole();

  // The command side of the end, through the loop.
  class LoopCommand;
  std::shared_ptr<const command::CommandProcess> findWithin(int signo,
                                                            std::chrono::milliseconds patience);

  const session::Session& session_;
  const console::Console& console_;
  command::CommandRelay relay_;
  const RunSetup setup_;
  const StartingDispositions starting_;
  const bool has_output_;
  const bool tty_input_;       // a TTY run with console input: raw mode, detach keys
  const bool follows_window_;  // a TTY whose input is a terminal: the size follows the window

  std::unique_ptr<record::RunRecord> record_;
  // Why the start request failed, when it did: the record's end says so.
  std::optional<Error> start_error_;

  std::optional<SignalReader> signals_;
  std::unique_ptr<Mailbox> mailbox_;
  std::shared_ptr<EngineWorkers> workers_;
  std::unique_ptr<console::OutputWriter> writer_;

  // The stream.
  bool start_sent_ = false;
  bool started_ = false;
  std::shared_ptr<engine::AttachedConnection> connection_;
  engine::ByteTransport* stream_ = nullptr;
  // The stream's and the console's read buffers, not zero-filled: a page is
  // only touched when a read fills it.
  std::unique_ptr<char[]> read_buffer_;
  engine::IoWait read_wait_ = engine::IoWait::readable;
  engine::IoWait write_wait_ = engine::IoWait::none;
  std::string to_engine_;           // console input not yet taken by the connection
  std::size_t to_engine_sent_ = 0;  // of to_engine_, the part taken already
  bool end_to_send_ = false;        // the input's end goes out once to_engine_ is empty
  bool input_end_sent_ = false;
  pump::FrameSplitter splitter_;
  bool stream_over_ = false;  // the stream brings no more (ended, failed, or unwritable)
  OutputState output_ = OutputState::copying;
  InputState input_ = InputState::copying;
  Status output_result_;
  bool console_closed_ = false;    // the console's input is read no more
  bool end_by_character_ = false;  // a TTY console left in its own modes (NORAW)
  bool at_line_start_ = true;
  std::unique_ptr<char[]> input_buffer_;
  std::shared_ptr<class ChunkInput> chunk_;
  std::unique_ptr<console::DetachKeyFilter> filter_;
  bool output_held_ = false;  // a TTY run in the background: nothing written

  // The proof.
  bool proof_in_flight_ = false;
  std::optional<Clock::time_point> proof_at_;
  Clock::time_point proof_give_up_{};
  std::chrono::milliseconds proof_pause_{2};

  // The exit code.
  bool exit_asked_ = false;
  std::optional<Clock::time_point> exit_ask_at_;
  Clock::time_point exit_patience_end_{};

  // The window.
  bool resize_in_flight_ = false;
  bool resize_again_ = false;
  bool first_resize_ = false;
  int resize_retries_left_ = 0;
  std::optional<Clock::time_point> resize_at_;

  // Job control.
  StopState stop_state_ = StopState::foreground;
  bool background_ = false;
  std::optional<Clock::time_point> foreground_check_at_;
  std::optional<Clock::time_point> asked_for_terminal_;

  // The end.
  std::optional<EndFacts> end_facts_;
  Clock::time_point end_work_limit_{};
  int watched_pidfd_ = -1;
  bool watched_gone_ = false;
};

}  // namespace vornex::run
