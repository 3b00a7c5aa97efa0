#include "src/session/window_size.hpp"

#include <signal.h>
#include <sys/ioctl.h>

#include "src/engine/request_text.hpp"
#include "src/logger/log.hpp"

namespace vornex::session {
namespace {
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

}  // namespace vornex::session
