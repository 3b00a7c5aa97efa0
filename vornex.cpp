// vornex: runs a command in a running mirevast container through the engine's
// API, with the console attached, and exits with the command's exit code.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/access/deny_execution.hpp"
#include "src/base/one_slot.hpp"
#include "src/base/sys.hpp"
#include "src/base/terminal.hpp"
#include "src/console/console_io.hpp"
#include "src/logger/log.hpp"
#include "src/opts/exec_config.hpp"
#include "src/opts/run_container_config.hpp"
#include "src/pump/pump.hpp"
#include "src/run/run.hpp"
#include "src/session/container_selection.hpp"
#include "src/session/session.hpp"
#include "src/session/window_size.hpp"
#include "src/signals/signal_hub.hpp"

namespace vornex {
namespace {

constexpr const char* kHostMarker = "/opt/Mirevast";
constexpr const char* kProbeFailed =
    "Unable to find Docker socket. Please start Docker to run this program";

Status checkHost() {
  struct stat status;
  // Only a marker that is certainly absent refuses the host; a denied or
  // otherwise failed query gives it the benefit of the doubt.
  if (::stat(kHostMarker, &status) != 0 && errno == ENOENT) {
    return Error("This program only works with Mirevast Server");
  }
  return Status::success();
}

// How long a command whose stream has ended may take to be seen as ended.
constexpr auto kStillRunningPoll = std::chrono::milliseconds(10);
constexpr auto kStillRunningPatience = std::chrono::seconds(2);
// How long the end of a run waits for the proof of the command's process
// (an engine slow to answer it must not hold the exit code back for long).
constexpr auto kProofPatience = std::chrono::milliseconds(1000);

// Why the pump ended, when it failed.
run::EndFacts pumpFailed(const Error& error, bool tty) {
  run::EndFacts facts;
  if (error.kind() == ErrorKind::detach) {
    facts.reason = run::EndReason::detached;
  } else if (error.kind() == ErrorKind::console_output) {
    facts.reason = run::EndReason::output_failed;
  } else {
    facts.reason = run::EndReason::stream_failed;
  }
  facts.tty = tty;
  facts.error = error;
  return facts;
}

// How the command ended, once its stream has: its code, or why none can be
// had.
run::EndFacts getExecExitStatus(engine::EngineClient& client, const std::string& exec_id,
                                bool tty) {
  run::EndFacts facts;
  facts.tty = tty;
  // With a TTY the engine ends the stream as soon as the input is half-closed,
  // while the command may go on running; its ExitCode is then still unknown
  // and must not be passed off as success.
  const auto give_up = std::chrono::steady_clock::now() + kStillRunningPatience;
  for (;;) {
    auto inspected = client.inspectExec(exec_id);
    if (!inspected) {
      // The engine went away with the stream (or never says how the command
      // ended): nobody can tell whether the command still runs.
      facts.reason = run::EndReason::exit_status_unknown;
      facts.error = inspected.error();
      return facts;
    }
    if (!inspected->Running) {
      // An exec that ended without a code, or with one no process can exit
      // with, did not succeed.
      const std::optional<long long>& code = inspected->ExitCode;
      if (!code || *code < 0 || *code > 255) {
        facts.reason = run::EndReason::exit_status_unknown;
        facts.error = Error(code ? "the engine reports exit code " + std::to_string(*code)
                                 : "the engine reports no exit code");
        return facts;
      }
      facts.reason = run::EndReason::command_exited;
      facts.command_status = static_cast<int>(*code);
      return facts;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      // Nobody is attached to it any more: left alone it would run on in
      // the container for ever.
      facts.reason = run::EndReason::stream_ended_early;
      return facts;
    }
    std::this_thread::sleep_for(kStillRunningPoll);
  }
}

[[noreturn]] void interactiveExec(const session::Session& session, const opts::ExecConfig& config,
                                  run::Run& owner) {
  const std::string& exec_id = owner.relay().target().exec_id;
  std::shared_ptr<ReadCloser> input;
  std::shared_ptr<Writer> output;
  std::shared_ptr<Writer> error_output;
  if (config.AttachStdin)
    input = std::make_shared<console::ConsoleInput>(session.console.in.fd(), "/dev/stdin");
  if (config.AttachStdout)
    output = std::make_shared<console::FdWriter>(session.console.out.fd(), "/dev/stdout");
  if (config.AttachStderr) {
    error_output = config.Tty
                       ? output
                       : std::make_shared<console::FdWriter>(session.console.err, "/dev/stderr");
  }

  bool follows_window = config.Tty && session.console.in.isTerminal();
  if (follows_window && !session::takesSizeAtCreation(session.client->apiVersion())) {
    // Created without a size, the command starts on a 0 x 0 TTY.  Docker's
    // engine holds a resize of an exec that has not started yet until it has,
    // so one sent beside the start request usually gives the command its size
    // from the first moment.  Only an early try: the first resize below
    // follows the start all the same, and a refusal is just a debug line.
    std::thread([&session, exec_id] { (void)session::resizeTty(session, exec_id); }).detach();
  }
  auto attached = session.client->attachExec(exec_id, config.Tty);
  if (!attached) log().fatal().error(attached.error()).msg("");
  owner.commandStarted();
  std::shared_ptr<engine::AttachedConnection> connection = std::move(attached.value());

  auto result = std::make_shared<OneSlot<Status>>();
  auto pumping = std::make_shared<pump::Pump>(pump::Pump{
      session.console, input, output, error_output, connection, config.Tty, config.DetachKeys});
  std::thread([pumping, result] { result->put(pumping->run()); }).detach();

  if (follows_window) (void)session::monitorTtySize(session, exec_id);

  Status pumped = result->take();
  if (!pumped) owner.end(pumpFailed(pumped.error(), config.Tty));
  // A quick command's stream ends while its proof may still be asked for:
  // one question at a time keeps the run on one connection to the engine.
  owner.awaitProof(kProofPatience);
  run::EndFacts ended = getExecExitStatus(*session.client, exec_id, config.Tty);
  if (ended.reason == run::EndReason::command_exited) (void)connection->close();
  owner.end(std::move(ended));
}

[[noreturn]] void runExec(const session::Session& session,
                          const engine::ContainerSummary& container,
                          const opts::RunContainerConfig&, const opts::ExecConfig& config) {
  if (auto inspected = session.client->inspectContainer(container.Id); !inspected) {
    log().fatal().error(inspected.error()).msg("");
  }
  if (!config.Tty && config.AttachStdin && session.console.out.isTerminal() &&
      !session.console.in.isTerminal()) {
    // Why a run on a terminal has no TTY: its input is data, not typing.
    log().debug().error(Error("the input device is not a TTY")).msg("no TTY for piped input");
  }
  std::string exec_id;
  // An engine that takes the size at creation starts the command with it, so
  // a command that reads its size at once does not see 0 x 0.
  std::optional<session::ConsoleSize> size =
      session::sizeAtCreation(session, config.Tty, session.client->apiVersion());
  std::string body = size ? opts::toJson(config, size->height, size->width) : opts::toJson(config);
  auto created = session.client->createExec(container.Id, body);
  if (created) {
    exec_id = std::move(created.value());
  } else {
    log().debug().error(created.error()).msg("");
  }
  if (exec_id.empty()) log().fatal().msg("exec ID is empty");

  // Lives until the process ends: its tasks are never joined.
  auto* owner = new run::Run(session, command::CommandTarget{exec_id, container.Id}, config.Tty);
  owner->begin();
  interactiveExec(session, config, *owner);
}

[[noreturn]] void launch(const std::vector<std::string>& arguments) {
  terminal::reserveStandardDescriptors();
  // Before any thread exists, so every later thread inherits the
  // dispositions, and what the launcher was started with is still there to
  // be read.
  (void)SignalHub::instance().takeOver();
  initLog();
  if (!isAllowedToExecute()) {
    log().fatal().msg("Only root, sudoers and docker group can run this program");
  }
  if (Status host = checkHost(); !host) log().fatal().msg(host.error().text());
  // Settings that cannot even make a client can never reach the engine:
  // they are reported like an engine that does not answer, naming the problem.
  auto opened = session::openSession();
  if (!opened) log().fatal().error(opened.error()).msg(kProbeFailed);
  const session::Session& session = *opened.value();
  // The engine answers: the attach connection opens while the requests
  // before the attach run.
  session.client->prepareAttach();

  const opts::EnvironmentLookup environment = opts::processEnvironment();
  auto exec_config = opts::getExecConfig(arguments, environment);
  if (!exec_config) log().fatal().error(exec_config.error()).msg("");
  auto run_config = opts::getRunContainerConfig(environment);
  if (!run_config) log().fatal().msg(run_config.error().text());
  log().debug().value("exec-config", opts::toJson(exec_config.value())).msg("");

  auto container = session::selectContainer(*session.client, run_config.value());
  if (!container) log().fatal().error(container.error()).msg("");
  if (!container->has_value()) {
    log().fatal().msgf("Container %s is not running", run_config->container_name.c_str());
  }
  runExec(session, **container, run_config.value(), exec_config.value());
}

}  // namespace
}  // namespace vornex

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  vornex::launch(arguments);
}
