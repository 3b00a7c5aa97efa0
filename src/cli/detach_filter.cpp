#include "src/cli/detach_filter.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vornex::cli {

DetachKeyFilter::DetachKeyFilter(ReadCloser& input, std::string_view sequence)
    : input_(input), sequence_(sequence) {}

ReadResult DetachKeyFilter::read(char* buffer, std::size_t size) {
  if (detached_) return {0, detachError()};

  std::size_t count = std::min(carry_.size(), size);
  std::memcpy(buffer, carry_.data(), count);
  carry_.erase(0, count);
  std::size_t scanFrom = std::min(carry_scanned_, count);
  carry_scanned_ -= scanFrom;

  // The read is made even with no room left, so the input's error or end is
  // still seen while a backlog drains; an error kept back from an earlier
  // read stands in for it.
  ReadResult got;
  if (pending_error_) {
    got.error = std::exchange(pending_error_, std::nullopt);
  } else {
    got = input_.read(buffer + count, size - count);
    count += std::min(got.bytes, size - count);
  }
  if (sequence_.empty()) return {count, std::move(got.error)};

  // Where the partial match begins in this buffer; negative while its first
  // bytes were held back from earlier reads and never handed out.
  std::ptrdiff_t matchStart = -static_cast<std::ptrdiff_t>(matched_);
  for (std::size_t i = scanFrom; i < count; ++i) {
    if (matched_ == 0) {
      // Outside a match only the sequence's first byte matters: skip to it
      // at memchr speed, so pasted or piped input costs no per-byte loop.
      const void* next = std::memchr(buffer + i, sequence_[0], count - i);
      if (next == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const char*>(next) - buffer);
    }
    if (buffer[i] == sequence_[matched_]) {
      if (matched_ == 0) matchStart = static_cast<std::ptrdiff_t>(i);
      if (++matched_ == sequence_.size()) {
        // Whatever the input said with this read no longer matters: the run
        // ends here, and the bytes typed after the sequence go nowhere.
        detached_ = true;
        carry_.clear();
        carry_scanned_ = 0;
        return {static_cast<std::size_t>(std::max<std::ptrdiff_t>(matchStart, 0)), detachError()};
      }
      continue;
    }
    if (matched_ > 0 && matchStart < 0) {
      // The held-back bytes come before everything in this buffer.  Whatever
      // they push past its end is handed out first by the next read; the
      // bytes up to the mismatching one are final and are not scanned again.
      std::size_t held = static_cast<std::size_t>(-matchStart);
      std::size_t total = count + held;
      std::size_t keep = std::min(total, size);
      std::string overflow;
      if (keep < held) {
        overflow.assign(sequence_, keep, held - keep);
        overflow.append(buffer, count);
      } else {
        overflow.assign(buffer + (keep - held), total - keep);
      }
      std::size_t mismatchAt = i + held;
      carry_.insert(0, overflow);
      carry_scanned_ = mismatchAt < keep ? 0 : mismatchAt + 1 - keep;
      if (keep > held) std::memmove(buffer + held, buffer, keep - held);
      std::memcpy(buffer, sequence_.data(), std::min(held, keep));
      count = keep;
      i = mismatchAt;
    }
    // The mismatching byte is not tried as the start of a new sequence.
    matched_ = 0;
    matchStart = 0;
  }

  std::size_t handedOut = count;
  if (matched_ > 0) handedOut = static_cast<std::size_t>(std::max<std::ptrdiff_t>(matchStart, 0));
  if (got.error && !carry_.empty()) {
    // A caller stops at the error, so it waits until the bytes still carried
    // over have been handed out.
    pending_error_ = std::move(got.error);
    return {handedOut, std::nullopt};
  }
  return {handedOut, std::move(got.error)};
}

Status DetachKeyFilter::close() {
  return input_.close();
}

}  // namespace vornex::cli
