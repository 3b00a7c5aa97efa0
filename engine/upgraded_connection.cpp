#include "engine/upgraded_connection.hpp"

#include <cstring>

namespace vornex::engine {
UpgradedConnection::UpgradedConnection(std::unique_ptr<ByteTransport> transport)
    : transport_(std::move(transport)), buffer_(new char[kReaderBufferBytes]) {}

ReadResult UpgradedConnection::fill(char* buffer, std::size_t size) {
  Result<std::size_t> got = transport_->readSome(buffer, size);
  if (!got) return {0, got.error()};
  if (got.value() == 0) return {0, endOfStream()};
  return {got.value(), std::nullopt};
}

ReadResult UpgradedConnection::read(char* buffer, std::size_t size) {
  if (size == 0) return {};
  if (begin_ == end_) {
    if (size >= kReaderBufferBytes) return fill(buffer, size);
    ReadResult filled = fill(buffer_.get(), kReaderBufferBytes);
    if (filled.bytes == 0) return filled;
    begin_ = 0;
    end_ = filled.bytes;
  }
  std::size_t n = std::min(size, end_ - begin_);
  std::memcpy(buffer, buffer_.get() + begin_, n);
  begin_ += n;
  return {n, std::nullopt};
}

Result<std::size_t> UpgradedConnection::write(std::string_view data) {
  if (Status status = transport_->writeAll(data); !status) return status.error();
  return data.size();
}

Status UpgradedConnection::closeWrite() {
  // The run may be over and the connection closed by the time the input ends
  // (the output ended first); ending the sending side of a connection that is
  // already closed is nothing to report.
  if (closed_.load(std::memory_order_acquire)) return Status::success();
  if (Status status = transport_->shutdownSend(); !status) {
    if (closed_.load(std::memory_order_acquire)) return Status::success();
    return status.error();
  }
  return Status::success();
}

Status UpgradedConnection::close() {
  closed_.store(true, std::memory_order_release);
  transport_->close();
  return Status::success();
}

}  // namespace vornex::engine
