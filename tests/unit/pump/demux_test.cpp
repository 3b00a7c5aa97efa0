#include "src/pump/demux.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vornex::pump {
namespace {

std::string frame(unsigned char id, const std::string& payload) {
  std::string bytes(8, '\0');
  bytes[0] = static_cast<char>(id);
  std::size_t length = payload.size();
  for (int i = 0; i < 4; ++i) bytes[7 - i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return bytes + payload;
}

// A connection that delivers scripted chunks, one per read (as much as fits),
// then ends with its final error (the end of the stream unless told).
class ChunkedSource final : public Reader {
 public:
  explicit ChunkedSource(std::vector<std::string> chunks, Error last = endOfStream())
      : chunks_(chunks.begin(), chunks.end()), last_(std::move(last)) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    ++reads;
    requested.push_back(size);
    if (chunks_.empty()) return last_;
    std::string& chunk = chunks_.front();
    std::size_t count = std::min(size, chunk.size());
    chunk.copy(buffer, count);
    chunk.erase(0, count);
    if (chunk.empty()) chunks_.pop_front();
    return count;
  }

  int reads = 0;
  std::vector<std::size_t> requested;

 private:
  std::deque<std::string> chunks_;
  Error last_;
};

// Records every write call; can fail or fall short when told.
class RecordingWriter final : public Writer {
 public:
  Result<std::size_t> write(std::string_view data) override {
    if (failure) return *failure;
    writes.emplace_back(data);
    reads_before_write.push_back(source ? source->reads : 0);
    return data.size() - (short_by < data.size() ? short_by : data.size());
  }

  std::vector<std::string> writes;
  std::optional<Error> failure;
  std::size_t short_by = 0;
  const ChunkedSource* source = nullptr;
  std::vector<int> reads_before_write;
};

using Writes = std::vector<std::string>;

struct DemuxCase {
  const char* name;
  std::vector<std::string> chunks;
  std::optional<Error> last;     // how the stream ends, the end of stream if absent
  std::optional<Error> failure;  // a write error of both writers
  std::size_t short_by = 0;
  Writes out;
  Writes err;
  std::string error;  // empty for success
};

const std::string kBig(40000, 'B');

const DemuxCase kDemuxCases[] = {
    {"ids 0 and 1 to out, 2 to err, in order",
     {frame(1, "hello ") + frame(2, "oops") + frame(0, "world") + frame(1, "")},
     {},
     {},
     0,
     {"hello ", "world", ""},
     {"oops"},
     ""},
    {"id 3 ends it with the engine's text, unwritten",
     {frame(1, "before") + frame(3, "exec failed") + frame(1, "after")},
     {},
     {},
     0,
     {"before"},
     {},
     "error from daemon in stream: exec failed"},
    {"an unknown id ends it",
     {frame(1, "a") + frame(7, "x")},
     {},
     {},
     0,
     {"a"},
     {},
     "Unrecognized input header: 7"},
    {"an id above 127 is printed unsigned",
     {frame(200, "x")},
     {},
     {},
     0,
     {},
     {},
     "Unrecognized input header: 200"},
    {"a payload larger than the buffer goes out in one write",
     {frame(1, kBig) + frame(2, "tail")},
     {},
     {},
     0,
     {kBig},
     {"tail"},
     ""},
    {"the end after 5 header bytes drops the partial header",
     {frame(1, "whole") + frame(1, "partial").substr(0, 5)},
     {},
     {},
     0,
     {"whole"},
     {},
     ""},
    {"the end mid-payload drops the partial frame",
     {frame(2, "whole") + frame(2, "partial payload").substr(0, 12)},
     {},
     {},
     0,
     {},
     {"whole"},
     ""},
    {"the end mid-payload of a large frame drops it",
     {frame(1, kBig).substr(0, 35000)},
     {},
     {},
     0,
     {},
     {},
     ""},
    {"a short write ends it",
     {frame(1, "abc") + frame(1, "def")},
     {},
     {},
     1,
     {"abc"},
     {},
     "short write"},
    {"a write error ends it",
     {frame(2, "abc")},
     {},
     Error("write /dev/stderr: broken pipe"),
     0,
     {},
     {},
     "write /dev/stderr: broken pipe"},
    {"a read error ends it, also mid-frame",
     {frame(1, "done") + frame(1, "cut short").substr(0, 10)},
     Error("read: connection reset by peer"),
     {},
     0,
     {"done"},
     {},
     "read: connection reset by peer"},
};

TEST(Demultiplex, RoutesFramesAndEndsAsTheStreamSays) {
  for (const DemuxCase& test : kDemuxCases) {
    SCOPED_TRACE(test.name);
    ChunkedSource source(test.chunks, test.last.value_or(endOfStream()));
    RecordingWriter out;
    RecordingWriter err;
    for (RecordingWriter* writer : {&out, &err}) {
      writer->failure = test.failure;
      writer->short_by = test.short_by;
    }
    Status status = demultiplex(source, &out, &err);
    EXPECT_EQ(out.writes, test.out);
    EXPECT_EQ(err.writes, test.err);
    if (test.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().text();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().text(), test.error);
    }
  }
}

TEST(Demultiplex, WritesTheSameWhereverTheReadsSplitTheStream) {
  const std::string stream = frame(1, "first line\n") + frame(2, "") + frame(2, "warning\n") +
                             frame(0, std::string(300, 'x')) + frame(1, "last");
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= stream.size(); cut2 += 7) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " and " + std::to_string(cut2));
      ChunkedSource source(
          {stream.substr(0, cut), stream.substr(cut, cut2 - cut), stream.substr(cut2)});
      RecordingWriter out;
      RecordingWriter err;
      ASSERT_TRUE(demultiplex(source, &out, &err).ok());
      ASSERT_EQ(out.writes, (Writes{"first line\n", std::string(300, 'x'), "last"}));
      ASSERT_EQ(err.writes, (Writes{"", "warning\n"}));
    }
  }
}

TEST(Demultiplex, HandlesLargeFramesSplitAnywhere) {
  const std::string large(70000, 'L');
  const std::string stream = frame(1, "a") + frame(2, large) + frame(1, kBig) + frame(1, "z");
  // Around the frame boundaries (9, 70017, 110025) and the initial buffer's end.
  std::vector<std::size_t> cuts = {1,
                                   8,
                                   9,
                                   10,
                                   17,
                                   32776,
                                   32777,
                                   32778,
                                   65545,
                                   70016,
                                   70017,
                                   70018,
                                   70025,
                                   70026,
                                   110025,
                                   110030,
                                   stream.size() - 1};
  for (std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ChunkedSource source({stream.substr(0, cut), stream.substr(cut)});
    RecordingWriter out;
    RecordingWriter err;
    ASSERT_TRUE(demultiplex(source, &out, &err).ok());
    ASSERT_EQ(out.writes, (Writes{"a", kBig, "z"}));
    ASSERT_EQ(err.writes, (Writes{large}));
  }

  // One byte per read: the slowest connection still yields whole payloads.
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  ChunkedSource source(bytes);
  RecordingWriter out;
  RecordingWriter err;
  ASSERT_TRUE(demultiplex(source, &out, &err).ok());
  EXPECT_EQ(out.writes, (Writes{"a", kBig, "z"}));
  EXPECT_EQ(err.writes, (Writes{large}));
}

std::string joined(const Writes& writes) {
  std::string all;
  for (const std::string& piece : writes) all += piece;
  return all;
}

// A payload beyond 1 MiB is never held whole: it goes out in pieces as the
// reads bring it, in order, the frames behind it unchanged.  One of exactly
// 1 MiB still goes out in one write, and is dropped when cut off, while of a
// longer one cut off the part that arrived has been written.
TEST(Demultiplex, WritesPayloadsBeyondOneMebibyteInPiecesAsTheyArrive) {
  constexpr std::size_t kMiB = 1 << 20;
  std::string long_payload(3 * kMiB + 12345, '\0');
  for (std::size_t i = 0; i < long_payload.size(); ++i) {
    long_payload[i] = static_cast<char>((i * 7919) >> 10);
  }
  const std::string whole_payload(kMiB, 'W');
  const std::string stream = frame(2, "before") + frame(1, long_payload) + frame(2, "after") +
                             frame(1, whole_payload) + frame(1, "end");
  std::vector<std::string> reads;
  for (std::size_t at = 0; at < stream.size(); at += 100000)
    reads.push_back(stream.substr(at, 100000));
  ChunkedSource source(reads);
  RecordingWriter out;
  RecordingWriter err;
  ASSERT_TRUE(demultiplex(source, &out, &err).ok());
  EXPECT_EQ(err.writes, (Writes{"before", "after"}));
  ASSERT_EQ(out.writes.size() > 3, true) << "the long payload in several writes";
  EXPECT_EQ(out.writes.back(), "end");
  EXPECT_EQ(out.writes[out.writes.size() - 2], whole_payload);
  std::size_t largest = 0;
  for (std::size_t i = 0; i + 2 < out.writes.size(); ++i) {
    largest = std::max(largest, out.writes[i].size());
  }
  EXPECT_LE(largest, kMiB);
  EXPECT_TRUE(joined(Writes(out.writes.begin(), out.writes.end() - 2)) == long_payload);

  struct CutCase {
    std::size_t payload;
    std::size_t cut;      // stream bytes before the end
    std::size_t written;  // payload bytes written
  };
  for (const CutCase& c : {CutCase{kMiB, 8 + kMiB - 1, 0}, CutCase{kMiB + 1, 8 + kMiB, kMiB},
                           CutCase{2 * kMiB, 8 + 5, 5}}) {
    SCOPED_TRACE("payload " + std::to_string(c.payload) + " cut at " + std::to_string(c.cut));
    const std::string cut = frame(1, std::string(c.payload, 'c')).substr(0, c.cut);
    const std::size_t split = std::min<std::size_t>(cut.size(), 70000);
    ChunkedSource partial({cut.substr(0, split), cut.substr(split)});
    RecordingWriter pout;
    ASSERT_TRUE(demultiplex(partial, &pout, nullptr).ok());
    EXPECT_EQ(joined(pout.writes).size(), c.written);
  }

  // The engine's long error: nothing written, its first MiB as the text.
  ChunkedSource failing(
      {frame(1, "a") + frame(3, std::string(kMiB, 'e') + "never shown") + frame(1, "never")});
  RecordingWriter fout;
  Status status = demultiplex(failing, &fout, &fout);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().text() == "error from daemon in stream: " + std::string(kMiB, 'e'));
  EXPECT_EQ(fout.writes, (Writes{"a"}));
}

// On a live connection the next read blocks until the engine sends more, so
// every complete frame already buffered must be written before it.
TEST(Demultiplex, WritesEveryBufferedFrameBeforeReadingAgain) {
  const std::string last = frame(1, "four");
  ChunkedSource source({frame(1, "one") + frame(2, "two") + frame(1, "three") + last.substr(0, 10),
                        last.substr(10)});
  RecordingWriter out;
  RecordingWriter err;
  out.source = err.source = &source;
  ASSERT_TRUE(demultiplex(source, &out, &err).ok());
  EXPECT_EQ(out.writes, (Writes{"one", "three", "four"}));
  EXPECT_EQ(out.reads_before_write, (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(err.reads_before_write, (std::vector<int>{1}));
  ASSERT_FALSE(source.requested.empty());
  EXPECT_GE(source.requested.front(), 32768u) << "reads should fill the whole work buffer";
}

TEST(Demultiplex, DiscardsFramesForAnAbsentWriter) {
  ChunkedSource source({frame(2, "dropped") + frame(1, "kept")});
  RecordingWriter out;
  ASSERT_TRUE(demultiplex(source, &out, nullptr).ok());
  EXPECT_EQ(out.writes, (Writes{"kept"}));
}

// Records every call, single and gathered, in one log shared by out and err.
class GatheringWriter final : public GatherWriter {
 public:
  GatheringWriter(std::string name, std::vector<std::string>& log) : name_(name), log_(log) {}
  Result<std::size_t> write(std::string_view data) override {
    std::string entry = name_;
    entry.append(" write ").append(data);
    log_.push_back(entry);
    return data.size();
  }
  Result<std::size_t> writeParts(const std::string_view* parts, std::size_t count) override {
    std::string entry = name_;
    entry.append(" parts");
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
      entry.append(" ").append(parts[i]);
      total += parts[i].size();
    }
    log_.push_back(entry);
    return total - std::min(short_by, total);
  }
  std::size_t short_by = 0;

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

// Consecutive payloads for one destination that one read brought go out in
// one call, each whole; a change of destination, a read and the end of the
// stream each write what is queued first, so the order stays the stream's.
TEST(Demultiplex, GathersConsecutivePayloadsAndKeepsTheOrderBetweenStreams) {
  ChunkedSource source({frame(1, "o1") + frame(0, "o2") + frame(2, "e1") + frame(1, "o3") +
                            frame(1, "o4") + frame(1, "o5") + frame(2, "e2") + frame(2, "e3"),
                        frame(2, "e4") + frame(1, "o6") + frame(1, "o7").substr(0, 9),
                        frame(1, "o7").substr(9)});
  std::vector<std::string> log;
  GatheringWriter out("out", log);
  GatheringWriter err("err", log);
  ASSERT_TRUE(demultiplex(source, &out, &err).ok());
  EXPECT_EQ(log, (std::vector<std::string>{"out parts o1 o2", "err write e1", "out parts o3 o4 o5",
                                           "err parts e2 e3", "err write e4", "out write o6",
                                           "out write o7"}));
}

TEST(Demultiplex, GatheredWritesReportFailuresAndShortWrites) {
  std::vector<std::string> log;
  GatheringWriter out("out", log);
  out.short_by = 1;
  ChunkedSource source({frame(1, "a") + frame(1, "b") + frame(1, "c")});
  Status status = demultiplex(source, &out, nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "short write");

  // The engine's error frame ends the stream after what came before it is out.
  log.clear();
  out.short_by = 0;
  ChunkedSource failing({frame(1, "a") + frame(1, "b") + frame(3, "boom") + frame(1, "never")});
  status = demultiplex(failing, &out, nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "error from daemon in stream: boom");
  EXPECT_EQ(log, (std::vector<std::string>{"out parts a b"}));
}

}  // namespace
}  // namespace vornex::pump
