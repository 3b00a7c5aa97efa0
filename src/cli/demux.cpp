#include "src/cli/demux.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace vornex::cli {

namespace {

constexpr std::size_t kHeaderBytes = 8;
// 256 KiB of payload plus one header, and one spare byte: one read takes in
// several of the engine's frames (up to 32 KiB each) when they are waiting,
// so streaming costs a few system calls per megabyte.
constexpr std::size_t kInitialBufferBytes = 256 * 1024 + 9;
// A frame's payload up to this size is held whole and written in one write;
// a longer one (the length field allows 4 GiB) is written in pieces as it
// arrives, so memory stays bounded whatever the engine announces.
constexpr std::size_t kWholePayloadMaxBytes = std::size_t{1} << 20;

enum class StreamId : unsigned char { input = 0, output = 1, error = 2, system_error = 3 };

// A growable byte buffer without the zero fill of std::vector: a large frame
// is read straight over whatever was there.
class WorkBuffer {
 public:
  explicit WorkBuffer(std::size_t capacity) : bytes_(new char[capacity]), capacity_(capacity) {}

  char* data() noexcept { return bytes_.get(); }
  std::size_t capacity() const noexcept { return capacity_; }

  // Grows to capacity, keeping the first `keep` bytes.
  void grow(std::size_t capacity, std::size_t keep) {
    std::unique_ptr<char[]> bigger(new char[capacity]);
    std::memcpy(bigger.get(), bytes_.get(), keep);
    bytes_ = std::move(bigger);
    capacity_ = capacity;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_;
};

std::uint32_t payloadLength(const char* header) {
  auto byte = [&](int i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(header[i]));
  };
  return byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
}

// Payloads waiting for their write: consecutive ones for one destination,
// all inside the work buffer, written before the buffer changes or is read
// into again and before the destination changes.
class PendingWrites {
 public:
  // Queues payload for destination, writing what is queued for another first.
  Status add(Writer* destination, std::string_view payload) {
    if (destination != destination_ || count_ == kMaxParts) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    destination_ = destination;
    parts_[count_++] = payload;
    return Status::success();
  }

  Status flush() {
    if (count_ == 0) return Status::success();
    Writer* destination = destination_;
    std::size_t count = std::exchange(count_, 0);
    std::size_t expected = 0;
    Result<std::size_t> written = 0;
    if (auto* gather = dynamic_cast<GatherWriter*>(destination); gather != nullptr && count > 1) {
      for (std::size_t i = 0; i < count; ++i) expected += parts_[i].size();
      written = gather->writeParts(parts_, count);
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        expected = parts_[i].size();
        written = destination->write(parts_[i]);
        if (!written || *written < expected) break;
      }
    }
    if (!written) return written.error();
    if (*written < expected) return shortWriteError();
    return Status::success();
  }

 private:
  // Well below IOV_MAX (1024).
  static constexpr std::size_t kMaxParts = 64;
  Writer* destination_ = nullptr;
  std::string_view parts_[kMaxParts];
  std::size_t count_ = 0;
};

}  // namespace

Status demultiplex(Reader& source, Writer* out, Writer* err) {
  WorkBuffer buffer(kInitialBufferBytes);
  // The unconsumed bytes are buffer[begin, end): every complete frame of one
  // read is written before the next read, and the remainder moves to the front
  // only when the buffer has no room left for the frame it starts.
  std::size_t begin = 0;
  std::size_t end = 0;
  bool ended = false;
  PendingWrites pending;

  // Reads until `wanted` bytes are unconsumed; false at the end of the stream
  // before that.  A remembered end is not read again.  Queued payloads point
  // into the buffer, and a read may wait long: they are written first.
  auto fill = [&](std::size_t wanted) -> Result<bool> {
    if (end - begin >= wanted) return true;
    if (auto flushed = pending.flush(); !flushed) return flushed.error();
    if (begin == end) begin = end = 0;
    if (begin + wanted > buffer.capacity()) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    while (end - begin < wanted) {
      if (ended) return false;
      ReadResult got = source.read(buffer.data() + end, buffer.capacity() - end);
      end += std::min(got.bytes, buffer.capacity() - end);
      if (got.error) {
        if (got.error->kind() != ErrorKind::end_of_stream) return *got.error;
        ended = true;
      }
    }
    return true;
  };

  for (;;) {
    Result<bool> header = fill(kHeaderBytes);
    if (!header) return header.error();
    if (!*header) return Status::success();

    const char* head = buffer.data() + begin;
    auto id = static_cast<unsigned char>(head[0]);
    Writer* destination = nullptr;
    switch (static_cast<StreamId>(id)) {
      case StreamId::input:
      case StreamId::output:
        destination = out;
        break;
      case StreamId::error:
        destination = err;
        break;
      case StreamId::system_error:
        break;
      default:
        if (auto flushed = pending.flush(); !flushed) return flushed;
        return Error("Unrecognized input header: " + std::to_string(id));
    }

    std::size_t payloadBytes = payloadLength(head);
    if (payloadBytes > kWholePayloadMaxBytes) {
      if (auto flushed = pending.flush(); !flushed) return flushed;
      begin += kHeaderBytes;
      const bool system_error = static_cast<StreamId>(id) == StreamId::system_error;
      std::string error_text;
      std::size_t left = payloadBytes;
      for (;;) {
        std::string_view piece(buffer.data() + begin, std::min(end - begin, left));
        if (system_error) {
          // The engine's text, as much of it as a whole frame could hold.
          error_text.append(
              piece.substr(0, std::min(piece.size(), kWholePayloadMaxBytes - error_text.size())));
        } else if (destination != nullptr && !piece.empty()) {
          Result<std::size_t> written = destination->write(piece);
          if (!written) return written.error();
          if (*written < piece.size()) return shortWriteError();
        }
        begin += piece.size();
        left -= piece.size();
        if (left == 0) break;
        // Cut off: what arrived of a long payload has been written already.
        if (ended) return Status::success();
        begin = end = 0;
        ReadResult got = source.read(buffer.data(), buffer.capacity());
        end = std::min(got.bytes, buffer.capacity());
        if (got.error) {
          if (got.error->kind() != ErrorKind::end_of_stream) return *got.error;
          ended = true;
        }
      }
      if (system_error) return Error("error from daemon in stream: " + error_text);
      continue;
    }
    std::size_t frameBytes = kHeaderBytes + payloadBytes;
    if (frameBytes > buffer.capacity()) {
      if (auto flushed = pending.flush(); !flushed) return flushed;
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
      try {
        buffer.grow(payloadBytes + 9, end);
      } catch (const std::bad_alloc&) {
        return Error("no memory for a stream frame of " + std::to_string(payloadBytes) + " bytes");
      }
    }

    Result<bool> frame = fill(frameBytes);
    if (!frame) return frame.error();
    if (!*frame) return Status::success();

    std::string_view payload(buffer.data() + begin + kHeaderBytes, payloadBytes);
    begin += frameBytes;

    if (static_cast<StreamId>(id) == StreamId::system_error) {
      if (auto flushed = pending.flush(); !flushed) return flushed;
      return Error("error from daemon in stream: " + std::string(payload));
    }
    if (destination == nullptr) continue;
    if (auto queued = pending.add(destination, payload); !queued) return queued;
  }
}

}  // namespace vornex::cli
