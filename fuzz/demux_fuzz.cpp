// The demultiplexer against a model of the frame stream: random bytes in
// random read splits, writers that may fail or fall short, and the result
// compared payload by payload and error by error.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "src/pump/demux.hpp"

namespace {

using namespace vornex;

// Frames larger than this would make the demultiplexer reserve up to 4 GiB
// per input; large frames have end-to-end tests of their own.
constexpr std::uint32_t kMaxPayload = 1 << 20;

class ChunkedReader final : public Reader {
 public:
  ChunkedReader(std::string_view bytes, fuzz::Splits& splits, bool fail_at_end)
      : bytes_(bytes), splits_(splits), fail_at_end_(fail_at_end) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    FUZZ_CHECK(!finished_);  // nothing reads again after the end or an error
    if (bytes_.empty()) {
      finished_ = true;
      if (fail_at_end_) return Error("read: connection reset by peer");
      return endOfStream();
    }
    std::size_t count = std::min({size, bytes_.size(), splits_.next(1, 64)});
    bytes_.copy(buffer, count);
    bytes_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view bytes_;
  fuzz::Splits& splits_;
  bool fail_at_end_;
  bool finished_ = false;
};

// Records what it is given; its fail_at-th write (counting from 1) fails or
// takes half the bytes.
class RecordingWriter final : public Writer {
 public:
  RecordingWriter(int fail_at, bool short_write) : fail_at_(fail_at), short_(short_write) {}

  Result<std::size_t> write(std::string_view data) override {
    if (++writes_ == fail_at_) {
      if (!short_) return Error("write: broken pipe");
      taken += data.substr(0, data.size() / 2);
      return data.size() / 2;
    }
    taken += data;
    return data.size();
  }

  std::string taken;

 private:
  int fail_at_;
  bool short_;
  int writes_ = 0;
};

struct Expected {
  std::string out;
  std::string err;
  std::optional<std::string> error;  // the error's text, none for success
};

// What the demultiplexer must do with bytes, told with plain loops; nullopt
// when a frame is too large to try.
std::optional<Expected> model(std::string_view bytes, bool fail_at_end, bool has_out, int out_fail,
                              bool out_short, bool has_err, int err_fail, bool err_short) {
  Expected expected;
  int out_writes = 0;
  int err_writes = 0;
  const std::string end_error = "read: connection reset by peer";
  for (;;) {
    if (bytes.size() < 8) {
      if (fail_at_end) expected.error = end_error;
      return expected;
    }
    auto id = static_cast<unsigned char>(bytes[0]);
    if (id > 3) {
      expected.error = "Unrecognized input header: " + std::to_string(id);
      return expected;
    }
    std::uint32_t length = 0;
    for (int i = 4; i < 8; ++i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
    if (length > kMaxPayload) return std::nullopt;
    if (bytes.size() - 8 < length) {
      if (fail_at_end) expected.error = end_error;
      return expected;
    }
    std::string_view payload = bytes.substr(8, length);
    bytes.remove_prefix(8 + length);
    if (id == 3) {
      expected.error = "error from daemon in stream: " + std::string(payload);
      return expected;
    }
    bool to_out = id != 2;
    if (to_out ? !has_out : !has_err) continue;
    std::string& sink = to_out ? expected.out : expected.err;
    int& writes = to_out ? out_writes : err_writes;
    if (++writes == (to_out ? out_fail : err_fail)) {
      if (!(to_out ? out_short : err_short)) {
        expected.error = "write: broken pipe";
        return expected;
      }
      sink += payload.substr(0, payload.size() / 2);
      if (payload.size() / 2 < payload.size()) {
        expected.error = "short write";
        return expected;
      }
      continue;
    }
    sink += payload;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const auto seed = provider.ConsumeIntegral<std::uint32_t>();
  const auto options = provider.ConsumeIntegral<std::uint16_t>();
  const std::string bytes = provider.ConsumeRemainingBytesAsString();

  // Bit 0 is unused (seeds keep their meaning).
  const bool fail_at_end = options & 2;
  const bool has_out = !(options & 4);
  const bool has_err = !(options & 8);
  // 0 never fails; 1 to 3: that write.
  const int out_fail = (options >> 4) & 3;
  const bool out_short = options & 64;
  const int err_fail = (options >> 7) & 3;
  const bool err_short = options & 512;

  std::optional<Expected> expected =
      model(bytes, fail_at_end, has_out, out_fail, out_short, has_err, err_fail, err_short);
  if (!expected) return -1;

  fuzz::Splits splits(seed);
  ChunkedReader source(bytes, splits, fail_at_end);
  RecordingWriter out(out_fail, out_short);
  RecordingWriter err(err_fail, err_short);
  Status status = pump::demultiplex(source, has_out ? &out : nullptr, has_err ? &err : nullptr);

  FUZZ_CHECK(out.taken == expected->out);
  FUZZ_CHECK(err.taken == expected->err);
  FUZZ_CHECK(out.taken.size() + err.taken.size() <= bytes.size());
  FUZZ_CHECK(status.ok() == !expected->error.has_value());
  if (!status.ok()) {
    FUZZ_CHECK(status.error().text() == *expected->error);
    FUZZ_CHECK(status.error().kind() == ErrorKind::generic);
  }
  return 0;
}
