#include "src/pump/frame_splitter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "src/pump/demux.hpp"

namespace vornex::pump {

void PrintTo(const Piece& piece, std::ostream* os) {
  *os << (piece.target == StreamTarget::out ? "out:" : "err:") << '"' << piece.bytes << '"';
}

namespace {

std::string frame(unsigned char id, const std::string& payload) {
  std::string bytes(8, '\0');
  bytes[0] = static_cast<char>(id);
  std::size_t length = payload.size();
  for (int i = 0; i < 4; ++i) bytes[7 - i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return bytes + payload;
}

// What was written or handed out, consecutive bytes for one target as one
// piece and nothing for empty writes, and how it ended.
struct Outcome {
  std::vector<Piece> pieces;
  std::optional<std::string> error;
};

void append(std::vector<Piece>& log, StreamTarget target, std::string_view bytes) {
  if (bytes.empty()) return;
  if (!log.empty() && log.back().target == target) {
    log.back().bytes.append(bytes);
  } else {
    log.push_back(Piece{target, std::string(bytes)});
  }
}

class LoggingWriter final : public Writer {
 public:
  LoggingWriter(StreamTarget target, std::vector<Piece>& log) : target_(target), log_(log) {}
  Result<std::size_t> write(std::string_view data) override {
    append(log_, target_, data);
    return data.size();
  }

 private:
  StreamTarget target_;
  std::vector<Piece>& log_;
};

class StringSource final : public Reader {
 public:
  explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (bytes_.empty()) return endOfStream();
    std::size_t count = std::min(size, bytes_.size());
    bytes_.copy(buffer, count);
    bytes_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view bytes_;
};

// What demultiplex writes of a stream that ends after these bytes: also what
// the splitter must have handed out once it was fed them.
Outcome demultiplexed(std::string_view stream) {
  Outcome outcome;
  StringSource source(stream);
  LoggingWriter out(StreamTarget::out, outcome.pieces);
  LoggingWriter err(StreamTarget::err, outcome.pieces);
  Status status = demultiplex(source, &out, &err);
  if (!status) outcome.error = status.error().text();
  return outcome;
}

// Feeds the stream cut at the given offsets (ascending) and checks, after
// every feed and at the end, what was handed out against demultiplex of the
// bytes fed so far.  expected_at(n) gives that for the first n bytes.
template <class ExpectedAt>
void expectSplitLikeDemultiplex(const std::string& stream, const std::vector<std::size_t>& cuts,
                                ExpectedAt&& expected_at) {
  FrameSplitter splitter;
  std::vector<Piece> handed;
  std::size_t fed = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (std::size_t end : ends) {
    std::vector<Piece> pieces;
    Status status = splitter.feed(std::string_view(stream).substr(fed, end - fed), pieces);
    fed = end;
    for (const Piece& piece : pieces) {
      ASSERT_FALSE(piece.bytes.empty());
      append(handed, piece.target, piece.bytes);
    }
    const Outcome& expected = expected_at(fed);
    ASSERT_TRUE(handed == expected.pieces) << "after " << fed << " bytes";
    ASSERT_EQ(status.ok(), !expected.error) << "after " << fed << " bytes";
    if (!status.ok()) {
      ASSERT_EQ(status.error().text(), *expected.error);
    }
  }
  std::vector<Piece> last;
  Status finished = splitter.finish(last);
  EXPECT_TRUE(last.empty());
  const Outcome& expected = expected_at(stream.size());
  ASSERT_EQ(finished.ok(), !expected.error);
  if (!finished.ok()) {
    EXPECT_EQ(finished.error().text(), *expected.error);
  }
}

struct SplitCase {
  const char* name;
  std::string stream;
};

TEST(FrameSplitter, HandsOutWhatDemultiplexWritesWhereverTheStreamIsCut) {
  const SplitCase cases[] = {
      {"ids 0 and 1 to out, 2 to err, empty payloads",
       frame(1, "first line\n") + frame(2, "") + frame(2, "warning\n") +
           frame(0, std::string(300, 'x')) + frame(1, "") + frame(1, "last") + frame(2, "e")},
      {"consecutive frames for one target", frame(1, "a") + frame(0, "b") + frame(1, "c")},
      {"the engine's error ends it, what follows unwritten",
       frame(1, "before") + frame(2, "e") + frame(3, "exec failed") + frame(1, "after")},
      {"the engine's empty error", frame(1, "x") + frame(3, "") + frame(1, "y")},
      {"an unknown id ends it at its header",
       frame(1, "a") + frame(4, "payload never awaited") + frame(1, "b")},
      {"an id above 127 is printed unsigned", frame(2, "a") + frame(200, "x")},
      {"a partial frame at the end", frame(1, "whole") + frame(2, "partial payload").substr(0, 12)},
  };
  for (const SplitCase& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string& stream = test.stream;
    std::vector<Outcome> prefixes;
    for (std::size_t n = 0; n <= stream.size(); ++n) {
      prefixes.push_back(demultiplexed(std::string_view(stream).substr(0, n)));
    }
    auto expected_at = [&](std::size_t n) -> const Outcome& { return prefixes[n]; };

    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      for (std::size_t cut2 = cut; cut2 <= stream.size(); cut2 += 5) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " and " + std::to_string(cut2));
        expectSplitLikeDemultiplex(stream, {cut, cut2}, expected_at);
        if (HasFatalFailure()) return;
      }
    }
    std::vector<std::size_t> every_byte;
    for (std::size_t at = 1; at < stream.size(); ++at) every_byte.push_back(at);
    SCOPED_TRACE("one byte at a time");
    expectSplitLikeDemultiplex(stream, every_byte, expected_at);
    if (HasFatalFailure()) return;
  }
}

TEST(FrameSplitter, HandsOutPayloadsBeyondOneMebibyteAsTheyArrive) {
  constexpr std::size_t kMiB = 1 << 20;
  std::string long_payload(3 * kMiB + 12345, '\0');
  for (std::size_t i = 0; i < long_payload.size(); ++i) {
    long_payload[i] = static_cast<char>((i * 7919) >> 10);
  }
  const std::string stream = frame(2, "before") + frame(1, long_payload) + frame(2, "after") +
                             frame(1, std::string(kMiB, 'W')) + frame(1, "end") +
                             frame(3, std::string(kMiB, 'e') + "never shown") + frame(1, "never");
  auto expected_at = [&](std::size_t n) {
    return demultiplexed(std::string_view(stream).substr(0, n));
  };

  // Every 300000 bytes, and around the boundaries of the long frames.
  std::vector<std::size_t> cuts;
  for (std::size_t at = 1; at < stream.size(); at += 300000) cuts.push_back(at);
  const std::size_t long_end = 14 + 8 + long_payload.size();
  const std::size_t whole_start = long_end + 13;
  for (std::size_t at : {long_end - 1, long_end, whole_start + 8 + kMiB - 1, whole_start + 8 + kMiB,
                         whole_start + 8 + kMiB + 11 + 8 + 5}) {
    cuts.push_back(at);
  }
  std::sort(cuts.begin(), cuts.end());
  expectSplitLikeDemultiplex(stream, cuts, expected_at);

  // The long payload comes out in pieces no larger than the feeds; a payload
  // of exactly 1 MiB only whole.
  FrameSplitter splitter;
  std::vector<Piece> pieces;
  ASSERT_TRUE(splitter.feed(std::string_view(stream).substr(0, 14 + 8 + 1000), pieces).ok());
  EXPECT_EQ(pieces, (std::vector<Piece>{{StreamTarget::err, "before"},
                                        {StreamTarget::out, long_payload.substr(0, 1000)}}));
  pieces.clear();
  ASSERT_TRUE(
      splitter
          .feed(std::string_view(stream).substr(14 + 8 + 1000, long_end + 13 + 8 - 1022), pieces)
          .ok());
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_TRUE(pieces[0].bytes == long_payload.substr(1000));
  EXPECT_EQ(pieces[1], (Piece{StreamTarget::err, "after"}));
  pieces.clear();
  ASSERT_TRUE(splitter.feed(std::string(kMiB - 1, 'W'), pieces).ok());
  EXPECT_TRUE(pieces.empty());
  ASSERT_TRUE(splitter.feed("W", pieces).ok());
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_TRUE(pieces[0].bytes == std::string(kMiB, 'W'));
}

TEST(FrameSplitter, RemembersItsErrorAndHandsOutNothingAfterIt) {
  FrameSplitter splitter;
  std::vector<Piece> pieces;
  Status status = splitter.feed(frame(1, "a") + frame(3, "boom") + frame(1, "b"), pieces);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "error from daemon in stream: boom");
  EXPECT_EQ(status.error().kind(), ErrorKind::generic);
  EXPECT_EQ(pieces, (std::vector<Piece>{{StreamTarget::out, "a"}}));

  pieces.clear();
  status = splitter.feed(frame(1, "c"), pieces);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "error from daemon in stream: boom");
  status = splitter.finish(pieces);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "error from daemon in stream: boom");
  EXPECT_TRUE(pieces.empty());
}

}  // namespace
}  // namespace vornex::pump
