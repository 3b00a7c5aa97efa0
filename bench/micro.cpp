// Microbenchmarks of the two byte-stream transforms on the launcher's data
// paths, each next to memcpy of the same bytes in the same chunks, so the
// bytes-per-second figures say how much the transform costs over a copy:
//
//   build-bench/bench/vornex_microbench [--benchmark_min_time=0.2]
//
// The source hands out its data in chunks as a socket read would; the sink
// copies every payload it is given, as the kernel would on a write.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "src/console/detach_filter.hpp"
#include "src/pump/frame_splitter.hpp"

namespace {

using vornex::Error;
using vornex::Result;
using vornex::Status;

constexpr std::size_t kStreamBytes = 8 << 20;

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Multiplexed frames of payload_bytes each, stdout and stderr taking turns
// every `run` frames, with kStreamBytes of payload in all.
std::string framedStream(std::size_t payload_bytes, int run) {
  std::string payload = randomBytes(payload_bytes, 1);
  std::string stream;
  stream.reserve(kStreamBytes + kStreamBytes / payload_bytes * 8 + 8);
  for (std::size_t done = 0, n = 0; done < kStreamBytes; done += payload_bytes, ++n) {
    char header[8] = {static_cast<char>((n / run) % 2 == 0 ? 1 : 2),
                      0,
                      0,
                      0,
                      static_cast<char>(payload_bytes >> 24),
                      static_cast<char>(payload_bytes >> 16),
                      static_cast<char>(payload_bytes >> 8),
                      static_cast<char>(payload_bytes)};
    stream.append(header, 8);
    stream.append(payload);
  }
  return stream;
}

// Hands out data in reads of at most chunk bytes, then the end of the stream.
class MemorySource final : public vornex::Reader {
 public:
  MemorySource(const std::string& data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  vornex::Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (offset_ == data_.size()) return vornex::endOfStream();
    std::size_t count = std::min({size, chunk_, data_.size() - offset_});
    std::memcpy(buffer, data_.data() + offset_, count);
    offset_ += count;
    return count;
  }

 private:
  const std::string& data_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
};

// Copies what it is given into a ring of its own, as a write to a pipe would.
class CopyingSink final : public vornex::Writer {
 public:
  CopyingSink() : ring_(1 << 20) {}
  Result<std::size_t> write(std::string_view data) override {
    for (std::size_t done = 0; done < data.size();) {
      std::size_t count = std::min(data.size() - done, ring_.size() - at_);
      std::memcpy(ring_.data() + at_, data.data() + done, count);
      at_ = (at_ + count) % ring_.size();
      done += count;
    }
    benchmark::DoNotOptimize(ring_.data());
    return data.size();
  }

 private:
  std::vector<char> ring_;
  std::size_t at_ = 0;
};

// memcpy of the same bytes, in the same chunks, twice (in and out), as the
// transforms copy once from the source and once into the sink.
void copyInChunks(benchmark::State& state, const std::string& data, std::size_t chunk) {
  std::vector<char> buffer(chunk);
  CopyingSink sink;
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      std::size_t count = std::min(chunk, data.size() - at);
      std::memcpy(buffer.data(), data.data() + at, count);
      (void)sink.write(std::string_view(buffer.data(), count));
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

// The whole stream through a fresh splitter, read by read as the launcher
// takes it: each read copied in from the source, fed, and the pieces written
// to their sinks.
Status splitStream(const std::string& stream, std::size_t chunk, std::vector<char>& buffer,
                   CopyingSink& out, CopyingSink& err) {
  MemorySource source(stream, chunk);
  vornex::pump::FrameSplitter splitter;
  std::vector<vornex::pump::Piece> pieces;
  for (;;) {
    Result<std::size_t> got = source.read(buffer.data(), buffer.size());
    if (!got) break;
    pieces.clear();
    Status fed = splitter.feed(std::string_view(buffer.data(), got.value()), pieces);
    for (const vornex::pump::Piece& piece : pieces) {
      (void)(piece.target == vornex::pump::StreamTarget::out ? out : err).write(piece.bytes);
    }
    if (!fed) return fed;
  }
  pieces.clear();
  return splitter.finish(pieces);
}

// Args: payload bytes per frame, frames per run of one stream, read size.
void BM_FrameSplitter(benchmark::State& state) {
  std::string stream =
      framedStream(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  const auto chunk = static_cast<std::size_t>(state.range(2));
  std::vector<char> buffer(chunk);
  CopyingSink out, err;
  for (auto _ : state) {
    Status status = splitStream(stream, chunk, buffer, out, err);
    if (!status) {
      state.SkipWithError(status.error().text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()));
}

void BM_FrameSplitterMemcpy(benchmark::State& state) {
  std::string stream =
      framedStream(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  copyInChunks(state, stream, static_cast<std::size_t>(state.range(2)));
}

// Typical engine frames (32 KiB) and line-sized ones (512 B) interleaving
// stdout and stderr, read in 32 KiB and 256 KiB pieces.
void frameStreamArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"payload", "run", "read"});
  b->Args({32768, 1, 32768})->Args({32768, 1, 262144});
  b->Args({512, 1, 32768})->Args({512, 8, 262144});
}
BENCHMARK(BM_FrameSplitter)->Apply(frameStreamArgs);
BENCHMARK(BM_FrameSplitterMemcpy)->Apply(frameStreamArgs);

// Args: read size; the input holds a Ctrl-P (not followed by Ctrl-Q) every
// 4 KiB so the filter's partial-match path runs too, never a full sequence.
std::string typedInput() {
  std::string data = randomBytes(kStreamBytes, 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\x10' && i + 1 < data.size() && data[i + 1] == '\x11') data[i + 1] = 'q';
  }
  for (std::size_t i = 4095; i + 1 < data.size(); i += 4096) {
    data[i] = '\x10';
    data[i + 1] = 'x';
  }
  return data;
}

void BM_DetachFilter(benchmark::State& state) {
  std::string data = typedInput();
  std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::vector<char> buffer(chunk);
  CopyingSink sink;
  for (auto _ : state) {
    vornex::console::DetachKeyFilter filter(std::make_shared<MemorySource>(data, chunk));
    for (;;) {
      vornex::Result<std::size_t> got = filter.read(buffer.data(), buffer.size());
      if (!got) break;
      (void)sink.write(std::string_view(buffer.data(), got.value()));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

void BM_DetachFilterMemcpy(benchmark::State& state) {
  copyInChunks(state, typedInput(), static_cast<std::size_t>(state.range(0)));
}

BENCHMARK(BM_DetachFilter)->ArgName("read")->Arg(4096)->Arg(131072);
BENCHMARK(BM_DetachFilterMemcpy)->ArgName("read")->Arg(4096)->Arg(131072);

}  // namespace

BENCHMARK_MAIN();
