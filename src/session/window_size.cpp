#include "src/session/window_size.hpp"

#include <signal.h>
#include <sys/ioctl.h>

#include <memory>
#include <thread>

#include "src/engine/request_text.hpp"
#include "src/logger/log.hpp"
#include "src/signals/signal_hub.hpp"

namespace vornex::session {
namespace {
constexpr int kRetryAttempts = 5;
// Before this version the engine gives a new exec's TTY no size of its own.
constexpr std::string_view kFirstVersionWithSizeAtCreation = "1.42";
}  // namespace

ConsoleSize consoleSize(const Session& session) {
  if (!session.console.out.isTerminal()) return {};
  struct winsize size {};
  if (::ioctl(session.console.out.fd(), TIOCGWINSZ, &size) != 0) return {};
  return {size.ws_row, size.ws_col};
}

bool takesSizeAtCreation(std::string_view api_version) {
  return !engine::apiVersionBelow(api_version, kFirstVersionWithSizeAtCreation);
}

std::optional<ConsoleSize> sizeAtCreation(const Session& session, bool tty,
                                          std::string_view api_version) {
  if (!tty || !session.console.in.isTerminal()) return std::nullopt;
  if (!takesSizeAtCreation(api_version)) return std::nullopt;
  ConsoleSize size = consoleSize(session);
  if (size.height == 0 || size.width == 0) return std::nullopt;
  return size;
}

Status resizeTtyTo(engine::EngineClient& client, const std::string& exec_id, unsigned height,
                   unsigned width) {
  if (height == 0 && width == 0) return Status::success();
  Status status = client.resizeExec(exec_id, height, width);
  if (!status) log().debug().error(status.error()).msg("Error resize");
  return status;
}

Status resizeTty(const Session& session, const std::string& exec_id) {
  ConsoleSize size = consoleSize(session);
  return resizeTtyTo(*session.client, exec_id, size.height, size.width);
}

void initTtySize(const Session& session, const std::string& exec_id, ResizeStep resize,
                 std::chrono::milliseconds retry_pause) {
  if (!resize) resize = resizeTty;
  if (resize(session, exec_id)) return;
  // The session lives for the whole run; the thread copies the rest.
  std::thread([&session, exec_id, resize, retry_pause] {
    Status last;
    for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
      std::this_thread::sleep_for(retry_pause);
      last = resize(session, exec_id);
      if (last) return;
    }
    log().warn().error(last).msg("failed to resize tty, using default size");
  }).detach();
}

Status monitorTtySize(const Session& session, const std::string& exec_id) {
  // The first resize goes out from a task of its own: a command that has
  // already ended must not wait on an engine that is slow to answer it, or
  // never does.  Window changes are followed once it is over, as before.
  // A stopped launcher hears of no window change (the terminal's foreground
  // job gets it), so a continue sends the size too.
  std::thread([&session, exec_id] {
    initTtySize(session, exec_id);
    auto queue = std::make_shared<SignalQueue>();
    if (!SignalHub::instance().subscribe(queue, SignalRole::window_change) ||
        !SignalHub::instance().subscribe(queue, SignalRole::job_continue)) {
      return;
    }
    while (queue->take()) (void)resizeTty(session, exec_id);
  }).detach();
  return Status::success();
}

}  // namespace vornex::session
