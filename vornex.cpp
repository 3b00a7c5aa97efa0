// vornex: runs a command in a running mirevast container through the engine's
// API, with the console attached, and exits with the command's exit code.

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "src/access/accounts.hpp"
#include "src/access/deny_execution.hpp"
#include "src/base/sys.hpp"
#include "src/base/terminal.hpp"
#include "src/logger/log.hpp"
#include "src/logger/system_record.hpp"
#include "src/opts/exec_config.hpp"
#include "src/opts/run_container_config.hpp"
#include "src/run/run.hpp"
#include "src/session/container_selection.hpp"
#include "src/session/opening_failure.hpp"
#include "src/session/session.hpp"
#include "src/session/window_size.hpp"
#include "src/signals/signal_reader.hpp"

namespace vornex {
namespace {

// The project's version, from CMakeLists.txt.
constexpr const char* kVersion = VORNEX_VERSION;
constexpr const char* kHostMarker = "/opt/Mirevast";

Status checkHost() {
  struct stat status;
  // Only a marker that is certainly absent refuses the host; a denied or
  // otherwise failed query gives it the benefit of the doubt.
  if (::stat(kHostMarker, &status) != 0 && errno == ENOENT) {
    return Error("This program only works with Mirevast Server");
  }
  return Status::success();
}

// What the system log's record says of the run, all but the exec: gathered
// before the run, so the loop only formats and sends.
record::StartFacts recordFacts(const session::Session& session,
                               const opts::EnvironmentLookup& environment,
                               const opts::RunContainerConfig& run_config,
                               const opts::ExecConfig& config) {
  record::StartFacts facts;
  // The real user ID: who ran the launcher, whatever a set-user-ID bit made
  // of the effective one (under sudo, root; SUDO_USER then names the caller).
  facts.uid = ::getuid();
  if (auto account = accounts::byUid(facts.uid)) facts.user = account->name;
  facts.sudo_user = environment("SUDO_USER");
  facts.container = run_config.fullName();
  facts.run_as = config.User;
  facts.command = config.Cmd;
  facts.tty = config.Tty;
  facts.endpoint = session.client->shownEndpoint();
  return facts;
}

[[noreturn]] void runExec(const session::Session& session,
                          const engine::ContainerSummary& container, const opts::ExecConfig& config,
                          bool raw_mode, const StartingDispositions& starting,
                          record::StartFacts record_facts) {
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

  run::RunSetup setup;
  setup.tty = config.Tty;
  setup.attach_stdin = config.AttachStdin;
  setup.attach_stdout = config.AttachStdout;
  setup.attach_stderr = config.AttachStderr;
  setup.detach_keys = config.DetachKeys;
  setup.raw_mode = raw_mode;
  // Created without a size, the command starts on a 0 x 0 TTY.
  setup.resize_beside_start = !session::takesSizeAtCreation(session.client->apiVersion());
  record_facts.exec_id = exec_id;
  auto record =
      std::make_unique<record::RunRecord>(std::move(record_facts), record::SystemLogSender());
  // Lives until the process ends.
  auto* owner = new run::Run(session, command::CommandTarget{exec_id, container.Id},
                             std::move(setup), starting, std::move(record));
  owner->execute();
}

[[noreturn]] void launch(const std::vector<std::string>& arguments) {
  terminal::reserveStandardDescriptors();
  // Before anything changes them: what the launcher was started with.
  const StartingDispositions starting = StartingDispositions::read();
  takeStartUpSignals(starting);
  initLog();
  // Which launcher wrote the log that follows.
  log().debug().text("version", kVersion).msg("vornex");
  if (!isAllowedToExecute()) {
    log().fatal().msg("Only root, sudoers and docker group can run this program");
  }
  if (Status host = checkHost(); !host) log().fatal().msg(host.error().text());
  auto opened = session::openSession();
  if (!opened) log().fatal().error(opened.error()).msg(session::openingFailure(opened.error()));
  const session::Session& session = *opened.value();
  // The engine answers: the attach connection opens while the requests
  // before the attach run.
  session.client->prepareAttach();

  const opts::EnvironmentLookup environment = opts::processEnvironment();
  // Input from a file or pipe would pass through the container terminal's
  // line discipline (long lines cut at 4096 bytes, CR turned into LF, 0x03
  // killing the command, everything echoed): only a console whose input and
  // output are both terminals gets a TTY.
  const bool tty = session.console.in.isTerminal() && session.console.out.isTerminal();
  auto exec_config = opts::getExecConfig(arguments, environment, tty);
  if (!exec_config) log().fatal().error(exec_config.error()).msg("");
  auto run_config = opts::getRunContainerConfig(environment);
  if (!run_config) log().fatal().msg(run_config.error().text());
  log().debug().value("exec-config", opts::toJson(exec_config.value())).msg("");

  auto container = session::selectContainer(*session.client, run_config.value());
  if (!container) log().fatal().error(container.error()).msg("");
  if (!container->has_value()) {
    log().fatal().msgf("Container %s is not running", run_config->container_name.c_str());
  }
  // NORAW set to anything: the console keeps its own modes.
  const bool raw_mode = opts::getEnv(environment, "NORAW").empty();
  runExec(session, **container, exec_config.value(), raw_mode, starting,
          recordFacts(session, environment, run_config.value(), exec_config.value()));
}

}  // namespace
}  // namespace vornex

int main(int argc, char** argv) {
  // One heap for all threads: the helpers allocate little, and a heap of
  // their own costs each a 64 MiB mapping, made at its first allocation and
  // taken down at the exit, in a process that lives for one run.
  ::mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  vornex::launch(arguments);
}
