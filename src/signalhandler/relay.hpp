#pragma once
// Passing a signal on to the command's process, and the hang-up that tells a
// command its launcher has gone.

#include <chrono>
#include <optional>
#include <string>

#include "src/cli/cli.hpp"
#include "src/signalhandler/command_process.hpp"

namespace vornex::signalhandler {

// Finds the command's process (findCommandProcess) and sends it signo.  When
// the process cannot be found or proven, nothing is sent and a debug line
// gives the reason.  Returns the process the signal went to.
std::optional<CommandProcess> forwardSignal(const Context& context, engine::EngineClient& client,
                                            const CommandTarget& target, int signo,
                                            std::chrono::milliseconds pid_patience = kPidPatience);

// After a termination signal reached the command of a TTY run: a command that
// ignores it (an interactive shell ignores TERM and QUIT) would outlive the
// launcher, so it gets the SIGHUP its terminal would give it.  Never a second
// SIGHUP, and none to a command that handles the signal itself.
void hangUpIfIgnored(const CommandProcess& process, int signo);

// How long the end of the run waits for the hang-up below: it asks the
// engine, which may not answer at all.
inline constexpr std::chrono::milliseconds kHangUpPatience{500};

// The launcher is going away while the command may still run: sends the
// command signo (SIGHUP for a TTY, SIGPIPE for output that can no longer be
// written), as a local terminal or pipe would.  Waits at most patience; an
// engine that does not answer leaves the try behind.
void hangUpCommand(const Context& context, engine::EngineClient& client,
                   const CommandTarget& target, int signo,
                   std::chrono::milliseconds patience = kHangUpPatience);

}  // namespace vornex::signalhandler
