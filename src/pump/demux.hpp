#pragma once
// Splits the engine's multiplexed output of a run without a TTY: frames of an
// 8-byte header (stream id, 3 unused bytes, big-endian payload length) and a
// payload, each payload written to standard output or standard error.

#include "src/base/io.hpp"

namespace vornex::pump {

// Reads frames from source until it ends and writes each payload up to 1 MiB
// in one write: ids 0 and 1 to out, 2 to err (an absent writer discards it).
// A longer payload is written in pieces as it arrives, in order.  Every
// complete frame of a read is written before the next read; a GatherWriter
// gets the payloads of consecutive frames for it in one writeParts call, and
// the order between out and err stays that of the stream.  Success at the end
// of the stream: a partial frame up to 1 MiB there stays unwritten, of a
// longer one the part received has been written.  Otherwise the read or write
// error, "short write", the engine's id-3 error (its first MiB of text) or an
// unknown id.
Status demultiplex(Reader& source, Writer* out, Writer* err);

}  // namespace vornex::pump
