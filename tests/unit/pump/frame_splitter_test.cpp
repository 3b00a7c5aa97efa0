#include "src/pump/frame_splitter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vornex::pump {

void PrintTo(const Piece& piece, std::ostream* os) {
  *os << (piece.target == StreamTarget::out ? "out:" : "err:") << '"' << piece.bytes << '"';
}

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string frame(unsigned char id, const std::string& payload) {
  std::string bytes(8, '\0');
  bytes[0] = static_cast<char>(id);
  std::size_t length = payload.size();
  for (int i = 0; i < 4; ++i) bytes[7 - i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return bytes + payload;
}

// What was handed out, consecutive bytes for one target as one piece, and how
// it ended.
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

// What the splitter must have handed out once fed the first bytes of a
// stream, told with a plain loop over the frames: every complete frame, and of
// a payload beyond 1 MiB the part received; the engine's error (the first MiB
// of its text) once its frame is complete, an unknown id once its header is.
Outcome modelled(std::string_view bytes) {
  Outcome outcome;
  while (bytes.size() >= 8) {
    const auto id = static_cast<unsigned char>(bytes[0]);
    if (id > 3) {
      outcome.error = "Unrecognized input header: " + std::to_string(id);
      break;
    }
    std::size_t length = 0;
    for (int i = 4; i < 8; ++i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
    const std::string_view payload = bytes.substr(8, length);
    if (payload.size() < length && (id == 3 || length <= kMiB)) break;
    if (id == 3) {
      outcome.error = "error from daemon in stream: " + std::string(payload.substr(0, kMiB));
      break;
    }
    append(outcome.pieces, id == 2 ? StreamTarget::err : StreamTarget::out, payload);
    bytes.remove_prefix(8 + payload.size());
  }
  return outcome;
}

void expectOutcome(const Outcome& actual, const Outcome& expected) {
  EXPECT_TRUE(actual.pieces == expected.pieces) << ::testing::PrintToString(actual.pieces);
  EXPECT_EQ(actual.error, expected.error);
}

// Feeds the stream cut at the given offsets (ascending) and checks, after
// every feed and at the end, what was handed out against the model of the
// bytes fed so far.  expected_at(n) gives that for the first n bytes.
template <class ExpectedAt>
void expectSplitAsModelled(const std::string& stream, const std::vector<std::size_t>& cuts,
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
  Outcome whole;  // what the whole stream brings
};

TEST(FrameSplitter, HandsOutEveryCompleteFrameWhereverTheStreamIsCut) {
  const SplitCase cases[] = {
      {"ids 0 and 1 to out, 2 to err, empty payloads",
       frame(1, "first line\n") + frame(2, "") + frame(2, "warning\n") +
           frame(0, std::string(300, 'x')) + frame(1, "") + frame(1, "last") + frame(2, "e"),
       {{{StreamTarget::out, "first line\n"},
         {StreamTarget::err, "warning\n"},
         {StreamTarget::out, std::string(300, 'x') + "last"},
         {StreamTarget::err, "e"}},
        std::nullopt}},
      {"consecutive frames for one target",
       frame(1, "a") + frame(0, "b") + frame(1, "c"),
       {{{StreamTarget::out, "abc"}}, std::nullopt}},
      {"the engine's error ends it, what follows unwritten",
       frame(1, "before") + frame(2, "e") + frame(3, "exec failed") + frame(1, "after"),
       {{{StreamTarget::out, "before"}, {StreamTarget::err, "e"}},
        "error from daemon in stream: exec failed"}},
      {"the engine's empty error",
       frame(1, "x") + frame(3, "") + frame(1, "y"),
       {{{StreamTarget::out, "x"}}, "error from daemon in stream: "}},
      {"an unknown id ends it at its header",
       frame(1, "a") + frame(4, "payload never awaited") + frame(1, "b"),
       {{{StreamTarget::out, "a"}}, "Unrecognized input header: 4"}},
      {"an id above 127 is printed unsigned",
       frame(2, "a") + frame(200, "x"),
       {{{StreamTarget::err, "a"}}, "Unrecognized input header: 200"}},
      {"the end inside a payload drops that frame",
       frame(1, "whole") + frame(2, "partial payload").substr(0, 12),
       {{{StreamTarget::out, "whole"}}, std::nullopt}},
      {"the end inside a header drops that frame",
       frame(1, "whole") + frame(1, "partial").substr(0, 5),
       {{{StreamTarget::out, "whole"}}, std::nullopt}},
  };
  for (const SplitCase& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string& stream = test.stream;
    expectOutcome(modelled(stream), test.whole);
    std::vector<Outcome> prefixes;
    for (std::size_t n = 0; n <= stream.size(); ++n) {
      prefixes.push_back(modelled(std::string_view(stream).substr(0, n)));
    }
    auto expected_at = [&](std::size_t n) -> const Outcome& { return prefixes[n]; };

    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      for (std::size_t cut2 = cut; cut2 <= stream.size(); cut2 += 5) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " and " + std::to_string(cut2));
        expectSplitAsModelled(stream, {cut, cut2}, expected_at);
        if (HasFatalFailure()) return;
      }
    }
    std::vector<std::size_t> every_byte;
    for (std::size_t at = 1; at < stream.size(); ++at) every_byte.push_back(at);
    SCOPED_TRACE("one byte at a time");
    expectSplitAsModelled(stream, every_byte, expected_at);
    if (HasFatalFailure()) return;
  }
}

// Payloads larger than a read (the engine's frames reach 32 KiB, reads are of
// 32 to 256 KiB) still go out whole, once complete, however the reads fall.
TEST(FrameSplitter, HandsOutPayloadsUpToOneMebibyteOnlyWhole) {
  const std::string large(70000, 'L');
  const std::string big(40000, 'B');
  const std::string stream = frame(1, "a") + frame(2, large) + frame(1, big) + frame(1, "z");
  expectOutcome(
      modelled(stream),
      {{{StreamTarget::out, "a"}, {StreamTarget::err, large}, {StreamTarget::out, big + "z"}},
       std::nullopt});
  auto expected_at = [&](std::size_t n) { return modelled(std::string_view(stream).substr(0, n)); };
  // Around the frame boundaries (9, 70017, 110025) and a 32 KiB read.
  for (std::size_t cut :
       {std::size_t{1}, std::size_t{8}, std::size_t{9}, std::size_t{10}, std::size_t{17},
        std::size_t{32776}, std::size_t{32777}, std::size_t{65545}, std::size_t{70016},
        std::size_t{70017}, std::size_t{70018}, std::size_t{70025}, std::size_t{70026},
        std::size_t{110025}, std::size_t{110030}, stream.size() - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    expectSplitAsModelled(stream, {cut}, expected_at);
    if (HasFatalFailure()) return;
  }

  // One byte per feed, the slowest connection: each payload in one piece, by
  // the feed that completes it.
  FrameSplitter splitter;
  std::vector<Piece> handed;
  for (char byte : stream) {
    std::vector<Piece> pieces;
    ASSERT_TRUE(splitter.feed(std::string_view(&byte, 1), pieces).ok());
    handed.insert(handed.end(), pieces.begin(), pieces.end());
  }
  EXPECT_TRUE(handed == (std::vector<Piece>{{StreamTarget::out, "a"},
                                            {StreamTarget::err, large},
                                            {StreamTarget::out, big},
                                            {StreamTarget::out, "z"}}));

  // Cut off inside a large payload: nothing of it, and the end is no error.
  FrameSplitter cut_off;
  std::vector<Piece> pieces;
  ASSERT_TRUE(cut_off.feed(frame(1, big).substr(0, 35000), pieces).ok());
  ASSERT_TRUE(cut_off.finish(pieces).ok());
  EXPECT_TRUE(pieces.empty());
}

TEST(FrameSplitter, HandsOutPayloadsBeyondOneMebibyteAsTheyArrive) {
  std::string long_payload(3 * kMiB + 12345, '\0');
  for (std::size_t i = 0; i < long_payload.size(); ++i) {
    long_payload[i] = static_cast<char>((i * 7919) >> 10);
  }
  const std::string stream = frame(2, "before") + frame(1, long_payload) + frame(2, "after") +
                             frame(1, std::string(kMiB, 'W')) + frame(1, "end") +
                             frame(3, std::string(kMiB, 'e') + "never shown") + frame(1, "never");
  // The engine's long error: its first MiB as the text.
  expectOutcome(modelled(stream), {{{StreamTarget::err, "before"},
                                    {StreamTarget::out, long_payload},
                                    {StreamTarget::err, "after"},
                                    {StreamTarget::out, std::string(kMiB, 'W') + "end"}},
                                   "error from daemon in stream: " + std::string(kMiB, 'e')});
  auto expected_at = [&](std::size_t n) { return modelled(std::string_view(stream).substr(0, n)); };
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
  expectSplitAsModelled(stream, cuts, expected_at);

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

  // Cut off: a payload of exactly 1 MiB gives nothing, of a longer one the
  // part that arrived has been handed out.
  struct CutCase {
    std::size_t payload;
    std::size_t cut;     // stream bytes before the end
    std::size_t handed;  // payload bytes handed out
  };
  for (const CutCase& c : {CutCase{kMiB, 8 + kMiB - 1, 0}, CutCase{kMiB + 1, 8 + kMiB, kMiB},
                           CutCase{2 * kMiB, 8 + 5, 5}}) {
    SCOPED_TRACE("payload " + std::to_string(c.payload) + " cut at " + std::to_string(c.cut));
    const std::string cut = frame(1, std::string(c.payload, 'c')).substr(0, c.cut);
    const std::size_t split = std::min<std::size_t>(cut.size(), 70000);
    FrameSplitter partial;
    std::vector<Piece> handed;
    ASSERT_TRUE(partial.feed(std::string_view(cut).substr(0, split), handed).ok());
    ASSERT_TRUE(partial.feed(std::string_view(cut).substr(split), handed).ok());
    ASSERT_TRUE(partial.finish(handed).ok());
    std::size_t handed_bytes = 0;
    for (const Piece& piece : handed) handed_bytes += piece.bytes.size();
    EXPECT_EQ(handed_bytes, c.handed);
  }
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
