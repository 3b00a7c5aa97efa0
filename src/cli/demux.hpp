#pragma once
// Splits the engine's multiplexed output of a run without a TTY: frames of an
// 8-byte header (stream id, 3 unused bytes, big-endian payload length) and a
// payload, each payload written to standard output or standard error.

#include "src/helper/io.hpp"

namespace vornex::cli {

// Reads frames from source until it ends and writes each payload in one write:
// ids 0 and 1 to out, 2 to err (an absent writer discards it).  Success at the
// end of the stream, a partial frame there unwritten; otherwise the read or
// write error, "short write", the engine's id-3 error or an unknown id.
Status demultiplex(Reader& source, Writer* out, Writer* err);

}  // namespace vornex::cli
