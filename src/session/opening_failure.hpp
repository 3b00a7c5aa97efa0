#pragma once
// What the user is told when the engine cannot be reached or chosen at the
// start: a message that names the cause and what to do, with the technical
// text beside it.  "Unable to find Docker socket" is kept for what it says,
// an engine that is not there; every other cause has its own words, since
// that one would send the user to start an engine that already runs.

#include <string>

#include "src/base/result.hpp"

namespace vornex::session {

inline constexpr const char* kEngineNotFound =
    "Unable to find Docker socket. Please start Docker to run this program";

// The message for error; the error's own text is reported beside it.
std::string openingFailure(const Error& error);

}  // namespace vornex::session
