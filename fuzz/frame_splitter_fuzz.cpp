// The frame splitter against a model of the frame stream: random bytes fed in
// pieces whose sizes the input chooses, and after every feed what was handed
// out compared, target by target and in stream order, with what the model
// says the bytes fed so far must have brought; the error likewise.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "src/pump/frame_splitter.hpp"

namespace {

using namespace vornex;
using pump::Piece;
using pump::StreamTarget;

constexpr std::size_t kWholePayloadMaxBytes = std::size_t{1} << 20;

// Payload bytes [from, to) of the stream, for target: a payload up to 1 MiB
// is due whole once the stream has brought its last byte, a longer one byte
// by byte as it arrives.
struct Release {
  StreamTarget target;
  std::size_t from;
  std::size_t to;
  bool whole;
};

// Ends the stream once `at` bytes have arrived.
struct Failure {
  std::size_t at;
  std::string text;
};

struct Model {
  std::vector<Release> releases;  // in stream order
  std::optional<Failure> failure;
};

// What the stream must bring, told with plain loops over its frames.
Model model(std::string_view bytes) {
  Model model;
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    const auto id = static_cast<unsigned char>(bytes[at]);
    if (id > 3) {
      model.failure = Failure{at + 8, "Unrecognized input header: " + std::to_string(id)};
      return model;
    }
    std::size_t length = 0;
    for (std::size_t i = 4; i < 8; ++i)
      length = length << 8 | static_cast<unsigned char>(bytes[at + i]);
    const std::size_t from = at + 8;
    const std::size_t received = std::min(length, bytes.size() - from);
    if (id == 3) {
      if (received < length) return model;  // the error text never completed
      model.failure =
          Failure{from + length,
                  "error from daemon in stream: " +
                      std::string(bytes.substr(from, std::min(length, kWholePayloadMaxBytes)))};
      return model;
    }
    const bool whole = length <= kWholePayloadMaxBytes;
    if (whole && received < length) return model;  // a cut-off frame stays held
    if (length > 0) {
      model.releases.push_back(
          Release{id == 2 ? StreamTarget::err : StreamTarget::out, from, from + received, whole});
    }
    at = from + received;
  }
  return model;
}

// Appends bytes to log, consecutive bytes for one target as one piece.
void append(std::vector<Piece>& log, StreamTarget target, std::string_view bytes) {
  if (bytes.empty()) return;
  if (!log.empty() && log.back().target == target) {
    log.back().bytes.append(bytes);
  } else {
    log.push_back(Piece{target, std::string(bytes)});
  }
}

// Everything the whole stream brings, as one log, and how much of it is due
// once the first bytes have arrived (asked for a growing count of bytes).
class Expected {
 public:
  Expected(std::string_view bytes, Model model) : model_(std::move(model)) {
    for (const Release& release : model_.releases) {
      append(log_, release.target, bytes.substr(release.from, release.to - release.from));
    }
  }

  const std::vector<Piece>& log() const { return log_; }

  std::size_t dueAfter(std::size_t fed) {
    for (; next_ < model_.releases.size(); ++next_) {
      const Release& release = model_.releases[next_];
      if (release.to <= fed) {
        due_ = due_before_ + (release.to - release.from);
        due_before_ = due_;
        continue;
      }
      if (!release.whole && release.from < fed) due_ = due_before_ + (fed - release.from);
      break;
    }
    return due_;
  }

  std::optional<std::string> errorAfter(std::size_t fed) const {
    if (model_.failure && model_.failure->at <= fed) return model_.failure->text;
    return std::nullopt;
  }

 private:
  Model model_;
  std::vector<Piece> log_;
  std::size_t next_ = 0;        // the first release not yet wholly due
  std::size_t due_before_ = 0;  // payload bytes of the releases before it
  std::size_t due_ = 0;
};

// Walks the expected log as the splitter hands bytes out: each must be the
// next byte the log holds, for the same target.
class Cursor {
 public:
  explicit Cursor(const std::vector<Piece>& log) : log_(log) {}

  void take(StreamTarget target, std::string_view bytes) {
    while (!bytes.empty()) {
      FUZZ_CHECK(piece_ < log_.size());
      const Piece& expected = log_[piece_];
      FUZZ_CHECK(expected.target == target);
      const std::size_t count = std::min(bytes.size(), expected.bytes.size() - offset_);
      FUZZ_CHECK(std::string_view(expected.bytes).substr(offset_, count) == bytes.substr(0, count));
      (target == StreamTarget::out ? out : err).append(bytes.substr(0, count));
      bytes.remove_prefix(count);
      offset_ += count;
      taken += count;
      if (offset_ == expected.bytes.size()) {
        ++piece_;
        offset_ = 0;
      }
    }
  }

  std::size_t taken = 0;
  std::string out;
  std::string err;

 private:
  const std::vector<Piece>& log_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
};

std::string joined(const std::vector<Piece>& log, StreamTarget target) {
  std::string all;
  for (const Piece& piece : log) {
    if (piece.target == target) all += piece.bytes;
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // From the back: flags, the number of piece sizes, the sizes; the front is
  // the stream.
  const auto flags = provider.ConsumeIntegral<std::uint8_t>();
  // Bit 0: the non-zero sizes repeat until the stream is fed (else the rest
  // goes in one piece); bit 1: one pieces vector for every feed, so the
  // splitter appends to the piece it handed out last.
  const bool repeat = flags & 1;
  const bool one_vector = flags & 2;
  const auto size_count = provider.ConsumeIntegral<std::uint8_t>();
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> repeated;
  for (int i = 0; i < size_count; ++i) {
    sizes.push_back(provider.ConsumeIntegral<std::uint8_t>());
    if (repeat && sizes.back() > 0) repeated.push_back(sizes.back());
  }
  const std::string bytes = provider.ConsumeRemainingBytesAsString();

  Expected expected(bytes, model(bytes));
  Cursor cursor(expected.log());
  pump::FrameSplitter splitter;
  std::vector<Piece> pieces;
  std::optional<std::string> error;
  std::size_t fed = 0;
  // Sizes of zero feed nothing, which must change nothing.
  for (std::size_t i = 0; fed < bytes.size() || i < sizes.size(); ++i) {
    std::size_t size = bytes.size() - fed;
    if (i < sizes.size()) {
      size = std::min(size, sizes[i]);
    } else if (!repeated.empty()) {
      size = std::min(size, repeated[(i - sizes.size()) % repeated.size()]);
    }
    if (!one_vector) pieces.clear();
    const std::size_t count_before = pieces.size();
    const std::size_t last_bytes_before = pieces.empty() ? 0 : pieces.back().bytes.size();
    Status status = splitter.feed(std::string_view(bytes).substr(fed, size), pieces);
    fed += size;
    if (error) {
      // An error ends the stream: every later feed repeats it, hands out nothing.
      FUZZ_CHECK(!status.ok() && status.error().text() == *error);
      FUZZ_CHECK(pieces.size() == count_before);
      FUZZ_CHECK(pieces.empty() || pieces.back().bytes.size() == last_bytes_before);
      continue;
    }
    // What this feed handed out: bytes appended to the last piece, new pieces,
    // never an empty one nor two in a row for one target.
    FUZZ_CHECK(pieces.size() >= count_before);
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      FUZZ_CHECK(!pieces[p].bytes.empty());
      FUZZ_CHECK(p == 0 || pieces[p].target != pieces[p - 1].target);
      if (p + 1 < count_before) continue;
      std::string_view added = pieces[p].bytes;
      if (p + 1 == count_before) {
        FUZZ_CHECK(added.size() >= last_bytes_before);
        added.remove_prefix(last_bytes_before);
      }
      cursor.take(pieces[p].target, added);
    }
    // Every byte the stream has brought for its targets is out.
    FUZZ_CHECK(cursor.taken == expected.dueAfter(fed));
    const std::optional<std::string> expected_error = expected.errorAfter(fed);
    FUZZ_CHECK(status.ok() == !expected_error);
    if (!status.ok()) {
      FUZZ_CHECK(status.error().text() == *expected_error);
      FUZZ_CHECK(status.error().kind() == ErrorKind::generic);
      error = expected_error;
    }
  }

  std::vector<Piece> last;
  Status finished = splitter.finish(last);
  FUZZ_CHECK(last.empty());
  FUZZ_CHECK(cursor.out == joined(expected.log(), StreamTarget::out));
  FUZZ_CHECK(cursor.err == joined(expected.log(), StreamTarget::err));
  FUZZ_CHECK(finished.ok() == !error);
  if (!finished.ok()) FUZZ_CHECK(finished.error().text() == *error);
  return 0;
}
