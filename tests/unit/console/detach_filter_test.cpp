/*
 * Checks DetachKeyFilter, which passes console input through until a detach sequence turns up in
 * it. A scripted reader stands in for the console, and each test reads through the filter with
 * chosen buffer sizes, comparing the bytes and errors that come out. A table fixes the result of
 * single reads, two tests cover the reads after a detach and a custom sequence, and the last
 * compares random streams with detach_model, which sees the stream whole. How the bytes are split
 * over reads may change when they come out, but not which ones do.
 */
#include "src/console/detach_filter.hpp"

#include "tests/unit/console/detach_model.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vornex::console {
namespace {

using detach_model::P;
using detach_model::Q;

// Console input that hands out scripted chunks: each read gives as much of
// the next chunk as fits (the rest waits for the next read); once a chunk's
// bytes are out, the next read gives its error, if it has one; after the last
// chunk, the end of input.
class ScriptedInput final : public Reader {
 public:
  struct Chunk {
    // Left implicit so that the tables can write a chunk as a braced string, with or without an
    // error.
    Chunk(std::string bytes, std::optional<Error> error = std::nullopt)
        : bytes(std::move(bytes)), error(std::move(error)) {}
    std::string bytes;
    std::optional<Error> error;
  };

  explicit ScriptedInput(std::vector<Chunk> chunks) : chunks_(chunks.begin(), chunks.end()) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    // Counts calls that end in an error too, so a test can tell whether the filter went back to
    // its input.
    ++reads;
    // An exhausted script repeats the end of input on every further call.
    if (chunks_.empty()) return endOfStream();
    Chunk& chunk = chunks_.front();
    if (chunk.bytes.empty() && chunk.error) {
      // Copied out first, because pop_front destroys the chunk that holds it.
      Error error = *chunk.error;
      chunks_.pop_front();
      return error;
    }
    std::size_t count = std::min(size, chunk.bytes.size());
    chunk.bytes.copy(buffer, count);
    chunk.bytes.erase(0, count);
    // A chunk with an error stays at the front after its last byte, so that the next call finds it
    // empty and returns the error. With size 0 nothing is taken and a chunk that still has bytes
    // stays too.
    if (chunk.bytes.empty() && !chunk.error) chunks_.pop_front();
    return count;
  }

  int reads = 0;

 private:
  std::deque<Chunk> chunks_;
};

// What one read of the filter is given and must return. An error step has empty handed_out, since
// a failed Result carries no byte count.
struct Step {
  std::size_t buffer_bytes;
  std::string handed_out;
  std::optional<ErrorKind> error;  // the error's kind, if any
};

struct FilterCase {
  const char* name;
  std::vector<ScriptedInput::Chunk> input;
  std::vector<Step> reads;
};

const std::optional<ErrorKind> kNone;
const std::optional<ErrorKind> kDetach = ErrorKind::detach;
const std::optional<ErrorKind> kEnd = ErrorKind::end_of_stream;
const std::optional<ErrorKind> kGeneric = ErrorKind::generic;

std::string s(std::initializer_list<char> bytes) {
  return std::string(bytes);
}

std::string printable(const std::string& bytes) {
  std::string text;
  for (char c : bytes)
    text += c == P ? std::string("<P>") : c == Q ? std::string("<Q>") : std::string(1, c);
  return text;
}

// Each row gives the input chunks, then the expected reads in order; a row may stop before the
// input ends. In the row with buffers of three bytes and the chunks "ab" P and "xyz", the first
// read gives "ab" and holds P. The second gives P, x and y, as P takes one of the three places,
// and z comes out in the third. Where the sequence follows other bytes, those bytes go out first
// and the detach error comes with a later read.
const FilterCase kFilterCases[] = {
    {"letters then P and Q in later reads",
     {{"ab"}, {s({P})}, {s({Q})}, {"never read"}},
     {{32, "ab", kNone}, {32, "", kNone}, {32, "", kDetach}, {32, "", kDetach}}},
    {"letters P Q in one read, the bytes behind Q dropped",
     {{s({'a', 'b', P, Q, 'c', 'd'})}, {"never read"}},
     {{32, "ab", kNone}, {32, "", kDetach}, {32, "", kDetach}}},
    {"held P comes back in front of the next letter",
     {{s({'a', P})}, {"x"}},
     {{32, "a", kNone}, {32, s({P, 'x'}), kNone}, {32, "", kEnd}}},
    {"P P Q in one read is plain data",
     {{s({P, P, Q})}},
     {{32, s({P, P, Q}), kNone}, {32, "", kEnd}}},
    {"P P Q across reads is plain data",
     {{s({P})}, {s({P})}, {s({Q})}},
     {{32, "", kNone}, {32, s({P, P}), kNone}, {32, s({Q}), kNone}, {32, "", kEnd}}},
    {"P Q with a letter between is plain data", {{s({P, 'x', Q})}}, {{32, s({P, 'x', Q}), kNone}}},
    {"a lone P at the end of input is never handed out",
     {{s({'a', P})}},
     {{32, "a", kNone}, {32, "", kEnd}, {32, "", kEnd}}},
    {"a trailing P is held back while the read's error comes through",
     {{s({'a', P}), Error("read console: input/output error")}},
     {{32, "a", kNone}, {32, "", kGeneric}}},
    {"the read's own error is dropped when the sequence completes",
     {{s({'a', P, Q}), Error("read console: input/output error")}},
     {{32, "a", kNone}, {32, "", kDetach}}},
    {"a held byte comes back in front of what the next read fits behind it",
     {{s({'a', 'b', P})}, {"xyz"}},
     {{3, "ab", kNone}, {3, s({P, 'x', 'y'}), kNone}, {3, "z", kNone}, {3, "", kEnd}}},
    {"the pushed-out byte can complete a new sequence",
     {{s({'a', 'b', P})}, {s({'x', P, Q})}},
     {{3, "ab", kNone}, {3, s({P, 'x'}), kNone}, {3, "", kDetach}}},
    {"one-byte buffer: P then a letter",
     {{s({P, 'a', 'b'})}},
     {{1, "", kNone}, {1, s({P}), kNone}, {1, "a", kNone}, {1, "b", kNone}, {1, "", kEnd}}},
    {"one-byte buffer: P P Q stays data",
     {{s({P, P, Q})}},
     {{1, "", kNone}, {1, s({P}), kNone}, {1, s({P}), kNone}, {1, s({Q}), kNone}, {1, "", kEnd}}},
    {"one-byte buffer: P Q detaches",
     {{s({'a', P, Q, 'b'})}},
     {{1, "a", kNone}, {1, "", kNone}, {1, "", kDetach}}},
    {"the input's end waits until the carried-over byte is out",
     {{s({P})}, {"a", endOfStream()}},
     {{1, "", kNone}, {1, s({P}), kNone}, {1, "a", kNone}, {1, "", kEnd}}},
    {"an empty buffer hands out nothing and does not wait on the input",
     {{s({P})}},
     {{0, "", kNone}, {1, "", kNone}, {0, "", kNone}, {1, "", kEnd}}},
};

TEST(DetachKeyFilter, HandsOutBytesAndErrorsReadByRead) {
  for (const FilterCase& test : kFilterCases) {
    SCOPED_TRACE(test.name);
    // The input gets its own copy of the row's chunks, so consuming them leaves the table as it
    // was.
    DetachKeyFilter filter(std::make_shared<ScriptedInput>(test.input));
    for (std::size_t i = 0; i < test.reads.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i + 1));
      const Step& step = test.reads[i];
      // The buffer has exactly the step's size, zero included, so the bound checked below is the
      // step's own.
      std::string buffer(step.buffer_bytes, '\0');
      Result<std::size_t> got = filter.read(buffer.data(), buffer.size());
      // Has to be fatal: the code below dereferences step.error after a failed read and takes
      // got.value() after a good one.
      ASSERT_EQ(!got, step.error.has_value());
      if (!got) {
        EXPECT_EQ(step.handed_out, "");
        EXPECT_EQ(got.error().kind(), *step.error);
        if (*step.error == ErrorKind::detach) {
          EXPECT_EQ(got.error().text(), "read escape sequence");
        }
        continue;
      }
      ASSERT_LE(got.value(), buffer.size());
      EXPECT_EQ(printable(buffer.substr(0, got.value())), printable(step.handed_out));
    }
  }
}

TEST(DetachKeyFilter, StopsReadingTheConsoleOnceDetached) {
  auto input =
      std::make_shared<ScriptedInput>(std::vector<ScriptedInput::Chunk>{{s({P, Q})}, {"more"}});
  DetachKeyFilter filter(input);
  char buffer[8];
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(filter.read(buffer, sizeof buffer).error().kind(), ErrorKind::detach);
  // The first read takes both P and Q, so the two later detach errors come without another call to
  // the input, and "more" stays unread.
  EXPECT_EQ(input->reads, 1);
}

TEST(DetachKeyFilter, HonoursAnotherSequence) {
  DetachKeyFilter filter(
      std::make_shared<ScriptedInput>(std::vector<ScriptedInput::Chunk>{{"ab^"}, {"^x^]^q"}}),
      "^q");
  char buffer[16];
  Result<std::size_t> first = filter.read(buffer, sizeof buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buffer, first.value()), "ab");
  // The held ^ meets another ^, so both are data and the second starts no sequence; ^] is data as
  // well. The closing ^q is cut off here and shows up as the detach error of the third read.
  Result<std::size_t> second = filter.read(buffer, sizeof buffer);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::string(buffer, second.value()), "^^x^]");
  Result<std::size_t> third = filter.read(buffer, sizeof buffer);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), ErrorKind::detach);
}

TEST(DetachKeyFilter, MatchesTheStreamModelForRandomSplits) {
  // The fixed seed repeats the same rounds on each run with a given standard library.
  std::mt19937 random(20240611);
  // Repeated entries set the odds: P is drawn three times in six, Q twice and a once, which makes
  // held bytes and full sequences frequent.
  const char alphabet[] = {P, P, P, Q, Q, 'a'};
  for (int round = 0; round < 3000; ++round) {
    std::string stream(std::uniform_int_distribution<int>(0, 24)(random), '\0');
    for (char& c : stream) c = alphabet[std::uniform_int_distribution<int>(0, 5)(random)];

    // Cut the stream into chunks as a terminal might deliver them.
    std::vector<ScriptedInput::Chunk> chunks;
    for (std::size_t at = 0; at < stream.size();) {
      std::size_t length = std::uniform_int_distribution<std::size_t>(1, 5)(random);
      // substr shortens the last piece: seven bytes with drawn lengths 5 and 4 become chunks of 5
      // and 2.
      chunks.push_back({stream.substr(at, length)});
      at += length;
    }
    // Some inputs report their end together with the last bytes.
    if (!chunks.empty() && random() % 2 == 0) chunks.back().error = endOfStream();
    DetachKeyFilter filter(std::make_shared<ScriptedInput>(chunks));

    std::string handedOut;
    std::optional<Error> error;
    std::string sizes;
    // The limit keeps a filter that returns no error from looping forever; the check for an error
    // after the loop then fails. Streams have at most 24 bytes.
    for (int reads = 0; !error && reads < 200; ++reads) {
      // Sizes start at 1 because a read into an empty buffer makes no progress, and they stay
      // within the 8 bytes of buffer.
      std::size_t size = std::uniform_int_distribution<std::size_t>(1, 6)(random);
      sizes += std::to_string(size) + ' ';
      char buffer[8];
      Result<std::size_t> got = filter.read(buffer, size);
      if (!got) {
        error = got.error();
        continue;
      }
      ASSERT_LE(got.value(), size);
      handedOut.append(buffer, got.value());
    }

    // The model knows nothing of chunks or buffer sizes. For P P Q it hands out all three bytes
    // without detaching; for a P a stream ending in that P loses it and ends normally.
    detach_model::Outcome expected = detach_model::filter(stream);
    SCOPED_TRACE("input " + printable(stream) + ", buffer sizes " + sizes);
    EXPECT_EQ(printable(handedOut), printable(expected.handed_out));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), expected.detached ? ErrorKind::detach : ErrorKind::end_of_stream);
    // Stops at the first bad round, as the EXPECT checks above would let the remaining ones run
    // and report too.
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace vornex::console
