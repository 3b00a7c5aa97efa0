#pragma once
// AttachedConnection: the engine connection after the upgrade to a raw
// stream, whose reads first hand out bytes that arrived with the upgrade
// answer.  The run drives it by steps from its one loop thread (steps());
// the blocking read and write may also run at once on two threads.  close
// ends both directions.

#include "src/base/io.hpp"

namespace vornex::engine {

class ByteTransport;

class AttachedConnection : public Reader, public Writer {
 public:
  // Tells the engine the input has ended; output keeps flowing back.
  virtual Status closeWrite() = 0;
  // Ends the connection in both directions.
  virtual Status close() = 0;
  // The transport under the stream, for a loop that drives it by steps;
  // nothing where it cannot be driven so.
  virtual ByteTransport* steps() { return nullptr; }
};

}  // namespace vornex::engine
