#include "src/console/detach_filter.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vornex::console {

DetachKeyFilter::DetachKeyFilter(std::shared_ptr<Reader> input, std::string_view sequence)
    : input_(std::move(input)), sequence_(sequence) {}

Result<std::size_t> DetachKeyFilter::read(char* buffer, std::size_t size) {
  if (detached_) return detachError();

  if (!unsent_.empty()) {
    std::size_t count = std::min(unsent_.size(), size);
    std::memcpy(buffer, unsent_.data(), count);
    unsent_.erase(0, count);
    return count;
  }
  if (size == 0) return std::size_t{0};

  Output out{buffer, size, 0};
  // The input is read behind room for the held bytes, which a breaking byte
  // puts back in front of it.  With no room for even one byte beside them,
  // one byte is read aside.
  Result<std::size_t> got = std::size_t{0};
  if (matched_ < size) {
    got = input_->read(buffer + matched_, size - matched_);
    if (got) filterInPlace(out, matched_, matched_ + std::min(got.value(), size - matched_));
  } else {
    char byte;
    got = input_->read(&byte, 1);
    if (std::size_t held; got && got.value() > 0 && breaksMatch(byte, held)) {
      put(out, sequence_.data(), held);
      put(out, &byte, 1);
    }
  }
  if (!got) return got.error();

  if (detached_) {
    // The bytes typed after the sequence go nowhere: the run ends here.
    unsent_.clear();
    if (out.used == 0) return detachError();
  }
  return out.used;
}

void DetachKeyFilter::filterInPlace(Output& out, std::size_t from, std::size_t to) {
  if (sequence_.empty()) {
    out.used = to;
    return;
  }
  for (std::size_t at = from; at < to && !detached_;) {
    if (matched_ == 0) {
      // Outside a match only the sequence's first byte matters: skip to it
      // at memchr speed, so pasted or piped input costs no per-byte loop.
      const void* next = std::memchr(out.buffer + at, sequence_[0], to - at);
      std::size_t stop =
          next == nullptr ? to
                          : static_cast<std::size_t>(static_cast<const char*>(next) - out.buffer);
      if (out.used != at) std::memmove(out.buffer + out.used, out.buffer + at, stop - at);
      out.used += stop - at;
      at = stop;
      if (at == to) break;
    }
    char byte = out.buffer[at++];
    if (std::size_t held; breaksMatch(byte, held)) {
      // Held bytes read before this call are put back in front of the byte;
      // those read in this call are still in place.
      if (out.used < from) std::memcpy(out.buffer + out.used, sequence_.data(), held);
      out.used += held + 1;
    }
  }
}

bool DetachKeyFilter::breaksMatch(char byte, std::size_t& held) {
  if (byte == sequence_[matched_]) {
    if (++matched_ == sequence_.size()) detached_ = true;
    return false;
  }
  // The byte that broke the match is not tried as the start of a new one.
  held = std::exchange(matched_, 0);
  return true;
}

void DetachKeyFilter::put(Output& out, const char* bytes, std::size_t count) {
  std::size_t fits = std::min(count, out.size - out.used);
  std::memmove(out.buffer + out.used, bytes, fits);
  out.used += fits;
  unsent_.append(bytes + fits, count - fits);
}

}  // namespace vornex::console
