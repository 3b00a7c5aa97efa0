// vornex: runs a command in a running mirevast container through the engine's
// API, with the console attached, and exits with the command's exit code.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/cli/cli.hpp"
#include "src/cli/console_io.hpp"
#include "src/cli/container_selection.hpp"
#include "src/cli/hijack.hpp"
#include "src/cli/tty.hpp"
#include "src/helper/context.hpp"
#include "src/helper/deny_execution.hpp"
#include "src/helper/signal_hub.hpp"
#include "src/helper/sys.hpp"
#include "src/helper/terminal.hpp"
#include "src/helper/termination.hpp"
#include "src/logger/log.hpp"
#include "src/opts/exec_config.hpp"
#include "src/opts/run_container_config.hpp"
#include "src/signalhandler/command_process.hpp"
#include "src/signalhandler/relay.hpp"
#include "src/signalhandler/reload.hpp"
#include "src/signalhandler/shutdown.hpp"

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

// A queue with room for the pump's single result.
class PumpResult {
 public:
  void put(Status status) {
    std::lock_guard lock(mutex_);
    result_ = std::move(status);
    ready_.notify_all();
  }
  Status take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Status> result_;
};

// How long a command whose stream has ended may take to be seen as ended.
constexpr auto kStillRunningPoll = std::chrono::milliseconds(10);
constexpr auto kStillRunningPatience = std::chrono::seconds(2);

// What the command sees when the launcher goes away before it: its terminal
// hangs up, or without one, its output leads nowhere any more.
int hangUpSignal(bool tty) {
  return tty ? SIGHUP : SIGPIPE;
}

int getExecExitStatus(const Context& context, engine::EngineClient& client,
                      const signalhandler::CommandTarget& command, bool tty) {
  // With a TTY the engine ends the stream as soon as the input is half-closed,
  // while the command may go on running; its ExitCode is then still unknown
  // and must not be passed off as success.
  const auto give_up = std::chrono::steady_clock::now() + kStillRunningPatience;
  for (;;) {
    auto inspected = client.InspectExec(context, command.exec_id);
    if (!inspected) return 1;
    if (!inspected->Running) {
      // An exec that ended without a code, or with one no process can exit
      // with, did not succeed.
      const std::optional<long long>& code = inspected->ExitCode;
      if (!code || *code < 0 || *code > 255) return 1;
      return static_cast<int>(*code);
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      // Nobody is attached to it any more: left alone it would run on in
      // the container for ever.
      Log().warn().msg("The stream ended while the command still runs");
      signalhandler::hangUpCommand(context, client, command, hangUpSignal(tty));
      return 1;
    }
    std::this_thread::sleep_for(kStillRunningPoll);
  }
}

int interactiveExec(const Context& context, const cli::Cli& console, const opts::ExecConfig& config,
                    const signalhandler::CommandTarget& command) {
  const std::string& exec_id = command.exec_id;
  std::shared_ptr<ReadCloser> input;
  std::shared_ptr<Writer> output;
  std::shared_ptr<Writer> error_output;
  if (config.AttachStdin)
    input = std::make_shared<cli::ConsoleInput>(console.In.fd(), "/dev/stdin");
  if (config.AttachStdout)
    output = std::make_shared<cli::FdWriter>(console.Out.fd(), "/dev/stdout");
  if (config.AttachStderr) {
    error_output =
        config.Tty ? output : std::make_shared<cli::FdWriter>(console.Err, "/dev/stderr");
  }

  bool follows_window = config.Tty && console.In.isTerminal();
  if (follows_window && !cli::takesSizeAtCreation(console.Client->ApiVersion())) {
    // Created without a size, the command starts on a 0 x 0 TTY.  Docker's
    // engine holds a resize of an exec that has not started yet until it has,
    // so one sent beside the start request usually gives the command its size
    // from the first moment.  Only an early try: the first resize below
    // follows the start all the same, and a refusal is just a debug line.
    std::thread([&context, &console, exec_id] {
      (void)cli::resizeTty(context, console, exec_id);
    }).detach();
  }
  auto attached = console.Client->AttachExec(context, exec_id, config.Tty);
  if (!attached) Log().fatal().error(attached.error()).msg("");
  std::shared_ptr<engine::AttachedConnection> connection = std::move(attached.value());

  auto result = std::make_shared<PumpResult>();
  auto streamer = std::make_shared<cli::HijackedIOStreamer>(cli::HijackedIOStreamer{
      console, input, output, error_output, connection, config.Tty, config.DetachKeys});
  std::thread([&context, streamer, result] { result->put(streamer->Stream(context)); }).detach();

  if (follows_window) (void)cli::MonitorTtySize(context, console, exec_id);

  Status pumped = result->take();
  if (!pumped) {
    // A detach leaves the command running on purpose; any other end of the
    // pump leaves it without its console.
    if (pumped.error().kind() != ErrorKind::detach) {
      signalhandler::hangUpCommand(context, *console.Client, command, hangUpSignal(config.Tty));
    }
    Log().fatal().error(pumped.error()).msg("Error hijack output");
  }

  int status = getExecExitStatus(context, *console.Client, command, config.Tty);
  (void)connection->close();
  return status;
}

int runExec(const Context& context, const cli::Cli& console,
            const engine::ContainerSummary& container, const opts::RunContainerConfig&,
            const opts::ExecConfig& config) {
  if (auto inspected = console.Client->InspectContainer(context, container.Id); !inspected) {
    Log().fatal().error(inspected.error()).msg("");
  }
  if (!config.Tty && config.AttachStdin && console.Out.isTerminal() && !console.In.isTerminal()) {
    // Why a run on a terminal has no TTY: its input is data, not typing.
    Log().debug().error(Error("the input device is not a TTY")).msg("no TTY for piped input");
  }
  std::string exec_id;
  // An engine that takes the size at creation starts the command with it, so
  // a command that reads its size at once does not see 0 x 0.
  std::optional<cli::ConsoleSize> size =
      cli::sizeAtCreation(console, config.Tty, console.Client->ApiVersion());
  std::string body = size ? opts::toJson(config, size->height, size->width) : opts::toJson(config);
  auto created = console.Client->CreateExec(context, container.Id, body);
  if (created) {
    exec_id = std::move(created.value());
  } else {
    Log().debug().error(created.error()).msg("");
  }
  if (exec_id.empty()) Log().fatal().msg("exec ID is empty");

  const signalhandler::CommandTarget command{exec_id, container.Id};
  // Subscribed here, before either task runs: a signal sent once the run is
  // under way must be forwarded, not meet the default action.
  std::thread([&context, &console, command, queue = signalhandler::subscribeReload()] {
    signalhandler::Reload(context, console, command, queue);
  }).detach();
  std::thread([&context, &console, command, tty = config.Tty,
               queue = signalhandler::subscribeShutdown()] {
    signalhandler::Shutdown(context, console, command, tty, queue);
  }).detach();
  return interactiveExec(context, console, config, command);
}

[[noreturn]] void run(const std::vector<std::string>& arguments) {
  terminal::reserveStandardDescriptors();
  // Before any thread exists, so every later thread inherits the disposition.
  (void)SignalHub::instance().ignoreUserSignals();
  (void)SignalHub::instance().ignoreBrokenPipes();
  Init();
  if (!IsAllowedToExecute()) {
    Log().fatal().msg("Only root, sudoers and docker group can run this program");
  }
  if (Status host = checkHost(); !host) Log().fatal().msg(host.error().text());
  const Context context = Context::background();
  // Settings that cannot even make a client can never reach the engine:
  // they are reported like an engine that does not answer, naming the problem.
  auto console = cli::NewCLI(context);
  if (!console) Log().fatal().error(console.error()).msg(kProbeFailed);
  // The engine answers: the attach connection opens while the requests
  // before the attach run.
  console.value()->Client->PrepareAttach();

  const opts::EnvironmentLookup environment = opts::processEnvironment();
  auto exec_config = opts::GetExecConfig(arguments, environment);
  if (!exec_config) Log().fatal().error(exec_config.error()).msg("");
  auto run_config = opts::GetRunContainerConfig(environment);
  if (!run_config) Log().fatal().msg(run_config.error().text());
  Log().debug().value("exec-config", opts::toJson(exec_config.value())).msg("");

  auto container = cli::selectContainer(context, *console.value()->Client, run_config.value());
  if (!container) Log().fatal().error(container.error()).msg("");
  if (!container->has_value()) {
    Log().fatal().msgf("Container %s is not running", run_config->ContainerName.c_str());
  }
  int status =
      runExec(context, *console.value(), **container, run_config.value(), exec_config.value());
  sys::exitNow(TerminationForward::instance().exitStatus(status));
}

}  // namespace
}  // namespace vornex

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  vornex::run(arguments);
}
