#include "src/pump/demux.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace vornex::pump {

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

// The engine's frames as they arrive, in one buffer: every complete frame of
// a read is handed out before the next read, and the unconsumed remainder
// moves to the front only when the buffer has no room left for the frame it
// starts.  Payloads handed out point into the buffer, so the queued writes
// are made before it changes or is read into again (a read may wait long).
class FrameReader {
 public:
  FrameReader(Reader& source, PendingWrites& pending)
      : source_(source), pending_(pending), buffer_(kInitialBufferBytes) {}

  // Reads until `wanted` bytes are unconsumed, or the stream has ended
  // (available() then tells); a remembered end is not read again.  Grows the
  // buffer for a frame longer than it.
  Status fill(std::size_t wanted) {
    if (available() >= wanted) return Status::success();
    if (auto flushed = pending_.flush(); !flushed) return flushed;
    if (begin_ == end_) begin_ = end_ = 0;
    if (begin_ + wanted > buffer_.capacity()) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, available());
      end_ -= begin_;
      begin_ = 0;
    }
    if (wanted > buffer_.capacity()) {
      try {
        // One spare byte, as in the first buffer.
        buffer_.grow(wanted + 1, end_);
      } catch (const std::bad_alloc&) {
        return Error("no memory for a stream frame of " + std::to_string(wanted - kHeaderBytes) +
                     " bytes");
      }
    }
    while (available() < wanted && !ended_) {
      if (auto got = readMore(); !got) return got;
    }
    return Status::success();
  }

  // Drops what has been consumed and reads once into the whole buffer: the
  // next piece of a payload too long to hold.
  Status readAgain() {
    begin_ = end_ = 0;
    return readMore();
  }

  std::size_t available() const noexcept { return end_ - begin_; }
  bool ended() const noexcept { return ended_; }
  const char* data() noexcept { return buffer_.data() + begin_; }

  // Consumes up to n bytes.
  std::string_view take(std::size_t n) {
    std::string_view taken(data(), std::min(n, available()));
    begin_ += taken.size();
    return taken;
  }

 private:
  Status readMore() {
    Result<std::size_t> got = source_.read(buffer_.data() + end_, buffer_.capacity() - end_);
    if (got) {
      end_ += std::min(got.value(), buffer_.capacity() - end_);
    } else if (got.error().kind() == ErrorKind::end_of_stream) {
      ended_ = true;
    } else {
      return got.error();
    }
    return Status::success();
  }

  Reader& source_;
  PendingWrites& pending_;
  WorkBuffer buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

struct FrameHeader {
  StreamId id;
  std::size_t payload_bytes;
};

FrameHeader parseHeader(const char* header) {
  auto byte = [&](int i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(header[i]));
  };
  return {static_cast<StreamId>(header[0]), byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7)};
}

Error daemonError(std::string_view text) {
  return Error("error from daemon in stream: " + std::string(text));
}

// Writes a payload too long to hold (its header consumed) piece by piece as
// it arrives; of the engine's error text, keeps what a whole frame could
// hold.  Success when the stream ends inside it: the part received has been
// written.
Status passLongPayload(FrameReader& frames, const FrameHeader& header, Writer* destination) {
  const bool system_error = header.id == StreamId::system_error;
  std::string error_text;
  for (std::size_t left = header.payload_bytes;;) {
    std::string_view piece = frames.take(left);
    if (system_error) {
      error_text.append(
          piece.substr(0, std::min(piece.size(), kWholePayloadMaxBytes - error_text.size())));
    } else if (destination != nullptr && !piece.empty()) {
      Result<std::size_t> written = destination->write(piece);
      if (!written) return written.error();
      if (*written < piece.size()) return shortWriteError();
    }
    left -= piece.size();
    if (left == 0) break;
    if (frames.ended()) return Status::success();
    if (auto got = frames.readAgain(); !got) return got;
  }
  if (system_error) return daemonError(error_text);
  return Status::success();
}

}  // namespace

Status demultiplex(Reader& source, Writer* out, Writer* err) {
  PendingWrites pending;
  FrameReader frames(source, pending);
  for (;;) {
    if (auto filled = frames.fill(kHeaderBytes); !filled) return filled;
    if (frames.available() < kHeaderBytes) return Status::success();

    const FrameHeader header = parseHeader(frames.data());
    Writer* destination = nullptr;
    switch (header.id) {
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
        return Error("Unrecognized input header: " +
                     std::to_string(static_cast<unsigned>(header.id)));
    }

    if (header.payload_bytes > kWholePayloadMaxBytes) {
      if (auto flushed = pending.flush(); !flushed) return flushed;
      (void)frames.take(kHeaderBytes);
      // Cut off inside the payload, the stream's remembered end stops the
      // next header.
      if (auto passed = passLongPayload(frames, header, destination); !passed) return passed;
      continue;
    }

    const std::size_t frame_bytes = kHeaderBytes + header.payload_bytes;
    if (auto filled = frames.fill(frame_bytes); !filled) return filled;
    if (frames.available() < frame_bytes) return Status::success();
    std::string_view payload = frames.take(frame_bytes).substr(kHeaderBytes);

    if (header.id == StreamId::system_error) {
      if (auto flushed = pending.flush(); !flushed) return flushed;
      return daemonError(payload);
    }
    if (destination == nullptr) continue;
    if (auto queued = pending.add(destination, payload); !queued) return queued;
  }
}

}  // namespace vornex::pump
