#pragma once
// The console window's size and the exec's container-side TTY: what the size
// is, whether the engine takes it at creation, and the resize request.  The
// run decides when to send it.

#include <optional>
#include <string>
#include <string_view>

#include "src/session/session.hpp"

namespace vornex::session {

struct ConsoleSize {
  unsigned height = 0;  // rows
  unsigned width = 0;   // columns
};

// The window size of the console output; 0 x 0 when it is no terminal or the query fails.
ConsoleSize consoleSize(const Session& session);

// Whether an engine speaking api_version takes the console size when an exec
// is created (1.42 and later).
bool takesSizeAtCreation(std::string_view api_version);

// The size an interactive exec is created with: the console's, when the run
// has a TTY and its input is a terminal (when it would be resized), the API
// version in use takes a size at creation (1.42 and later), and neither side
// is 0.  Otherwise nothing, and the first resize alone sets the size.
std::optional<ConsoleSize> sizeAtCreation(const Session& session, bool tty,
                                          std::string_view api_version);

// Sends height x width to the engine; nothing for 0 x 0.  A refusal is
// logged at debug as "Error resize" and returned.
Status resizeTtyTo(engine::EngineClient& client, const std::string& exec_id, unsigned height,
                   unsigned width);

}  // namespace vornex::session
