// The detach filter against a model of the whole byte stream: the same
// random input cut into random console reads and read back through random
// buffer sizes must hand out the same bytes and end the same way.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "src/console/detach_filter.hpp"
#include "tests/unit/console/detach_model.hpp"

namespace {

using namespace vornex;

// Console input that delivers the stream in chunks of random size, then its
// end (or a read error), as a terminal in non-canonical mode would.
class ChunkedConsole final : public Reader {
 public:
  ChunkedConsole(std::string_view bytes, fuzz::Splits& splits, Error end)
      : bytes_(bytes), splits_(splits), end_(std::move(end)) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    ++reads;
    if (bytes_.empty()) return end_;
    std::size_t count = std::min({size, bytes_.size(), splits_.next(1, 16)});
    bytes_.copy(buffer, count);
    bytes_.remove_prefix(count);
    return count;
  }

  int reads = 0;

 private:
  std::string_view bytes_;
  fuzz::Splits& splits_;
  Error end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const auto seed = provider.ConsumeIntegral<std::uint32_t>();
  const auto options = provider.ConsumeIntegral<std::uint8_t>();
  const std::string input = provider.ConsumeRemainingBytesAsString();

  // Bit 0 is unused (seeds keep their meaning).
  const bool read_error = options & 2;
  // Buffers of 0 bytes are legal and must not lose anything; most reads get room.
  const std::size_t max_buffer = 1 + (options >> 2) % 16;
  const Error end = read_error ? Error("read console: input/output error") : endOfStream();

  fuzz::Splits splits(seed);
  auto console = std::make_shared<ChunkedConsole>(input, splits, end);
  console::DetachKeyFilter filter(console);

  std::string handed_out;
  std::optional<Error> error;
  std::size_t reads_with_room = 0;
  while (!error) {
    const std::size_t room = splits.next(0, 7) == 0 ? 0 : splits.next(1, max_buffer);
    std::string buffer(room, '\xAA');
    Result<std::size_t> got = filter.read(buffer.data(), room);
    if (got) {
      FUZZ_CHECK(got.value() <= room);
      handed_out.append(buffer, 0, got.value());
    } else {
      error = got.error();
    }
    // Every read with room makes progress: a byte comes in or goes out, so
    // twice the input plus a few reads must end the stream.
    if (room > 0) FUZZ_CHECK(++reads_with_room <= 2 * input.size() + 4);
  }

  const detach_model::Outcome expected = detach_model::filter(input);
  FUZZ_CHECK(handed_out == expected.handed_out);
  if (expected.detached) {
    FUZZ_CHECK(error->kind() == ErrorKind::detach);
    FUZZ_CHECK(error->text() == "read escape sequence");
    // Detached for good, without touching the console again.
    const int reads_before = console->reads;
    char buffer[4];
    Result<std::size_t> again = filter.read(buffer, sizeof buffer);
    FUZZ_CHECK(!again && again.error().kind() == ErrorKind::detach);
    FUZZ_CHECK(console->reads == reads_before);
  } else {
    FUZZ_CHECK(*error == end);
  }
  return 0;
}
