#pragma once
// The connection an attach request leaves behind: after the engine
// switches protocols, the same connection carries the exec's raw streams.

#include <atomic>
#include <memory>
#include <string>

#include "engine/attached_connection.hpp"
#include "engine/transport.hpp"

namespace vornex::engine {

// Reads through a 4096-byte buffer, handing out what is buffered first; a
// read at least as large as the buffer goes straight to the transport when
// nothing is buffered, so streaming costs no extra copy.
class UpgradedConnection final : public AttachedConnection {
 public:
  static constexpr std::size_t kReaderBufferBytes = 4096;

  explicit UpgradedConnection(std::unique_ptr<ByteTransport> transport);

  ReadResult read(char* buffer, std::size_t size) override;
  Result<std::size_t> write(std::string_view data) override;
  Status closeWrite() override;
  Status close() override;

 private:
  ReadResult fill(char* buffer, std::size_t size);

  std::unique_ptr<ByteTransport> transport_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace vornex::engine
