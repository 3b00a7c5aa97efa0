// The engine's answers: the response parser in both modes fed the same bytes
// whole and in random splits must agree, the head-only mode must stop right
// behind the head (the bytes of an upgraded stream that follow belong to the
// caller), and the two readers built on it must hand back what it parsed.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "src/engine/http.hpp"

namespace {

using namespace vornex;
using namespace vornex::engine;

struct Outcome {
  std::optional<ErrorKind> fault;
  bool head_done = false;
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::size_t consumed = 0;
};

// Feeds chunks the way the exchange does: unconsumed bytes stay in front and
// come back with the next chunk behind them; the end of input is told to the
// parser only when it is not done by then.
Outcome drive(ResponseParser::Mode mode, const std::vector<std::string_view>& chunks) {
  ResponseParser parser(mode);
  Outcome outcome;
  std::string buffer;
  auto record = [&](const Error& fault) { outcome.fault = fault.kind(); };
  bool failed = false;
  for (std::size_t next = 0; !failed && !parser.done();) {
    if (!buffer.empty()) {
      Result<std::size_t> consumed = parser.feed(buffer);
      if (!consumed) {
        record(consumed.error());
        failed = true;
        break;
      }
      FUZZ_CHECK(consumed.value() <= buffer.size());
      buffer.erase(0, consumed.value());
      outcome.consumed += consumed.value();
      if (consumed.value() > 0) continue;
    }
    if (next == chunks.size()) {
      if (Status finished = parser.finish(); !finished) record(finished.error());
      break;
    }
    buffer.append(chunks[next++]);
  }
  outcome.head_done = parser.headDone();
  if (parser.headDone()) {
    outcome.status = parser.head().status;
    outcome.reason = parser.head().reason;
    for (const HeaderField& field : parser.head().fields) {
      outcome.fields.emplace_back(field.name, field.value);
    }
  }
  if (mode == ResponseParser::Mode::head_only && parser.done()) {
    // Done means nothing more is taken, whatever comes.
    Result<std::size_t> more = parser.feed("HTTP/1.1 200 OK\r\n\r\n");
    FUZZ_CHECK(more && more.value() == 0);
  }
  if (mode == ResponseParser::Mode::whole_answer && parser.done() && !outcome.fault) {
    outcome.body = parser.takeBody();
  }
  return outcome;
}

// For the report of a failed check.
std::string describe(const Outcome& o) {
  std::string text = "fault " + (o.fault ? std::to_string(static_cast<int>(*o.fault)) : "none") +
                     ", head " + (o.head_done ? std::to_string(o.status) : "none") + ", fields " +
                     std::to_string(o.fields.size()) + ", body " + std::to_string(o.body.size()) +
                     ", consumed " + std::to_string(o.consumed);
  return text;
}

bool sameOutcome(const Outcome& a, const Outcome& b) {
  // How far a malformed answer was consumed before the fault depends on the
  // pieces (a piece that ends before the bad byte is consumed); it is dropped.
  return a.fault == b.fault && a.head_done == b.head_done && a.status == b.status &&
         a.reason == b.reason && a.fields == b.fields && a.body == b.body &&
         (a.fault || a.consumed == b.consumed);
}

// A connection whose answer arrives in random pieces.
class ScriptedTransport final : public ByteTransport {
 public:
  ScriptedTransport(std::string_view answer, fuzz::Splits& splits, bool write_fails)
      : answer_(answer), splits_(splits), write_fails_(write_fails) {}

  Result<std::size_t> readSome(char* buffer, std::size_t size) override {
    FUZZ_CHECK(size > 0);
    std::size_t count = std::min({size, answer_.size(), splits_.next(1, 40)});
    answer_.copy(buffer, count);
    answer_.remove_prefix(count);
    return count;
  }
  Status writeAll(std::string_view) override {
    if (write_fails_) return Error("write: broken pipe");
    return Status::success();
  }
  Status shutdownSend() override { return Status::success(); }
  void close() override {}
  // Never waits: every piece is at hand.
  Status boundWaits(const Deadline&) override { return Status::success(); }

  // What has not been read yet.
  std::string_view unread() const { return answer_; }

 private:
  std::string_view answer_;
  fuzz::Splits& splits_;
  bool write_fails_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const auto seed = provider.ConsumeIntegral<std::uint32_t>();
  const auto options = provider.ConsumeIntegral<std::uint8_t>();
  const std::string answer = provider.ConsumeRemainingBytesAsString();

  fuzz::Splits splits(seed);
  std::vector<std::string_view> split;
  for (std::string_view rest = answer; !rest.empty();) {
    std::size_t length = std::min(rest.size(), splits.next(1, 24));
    split.push_back(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  std::vector<std::string_view> whole;
  if (!answer.empty()) whole.push_back(answer);

  for (auto mode : {ResponseParser::Mode::whole_answer, ResponseParser::Mode::head_only}) {
    const Outcome at_once = drive(mode, whole);
    const Outcome in_pieces = drive(mode, split);
    if (!sameOutcome(at_once, in_pieces)) {
      std::fprintf(stderr, "mode %d\nat once:   %s\nin pieces: %s\n", static_cast<int>(mode),
                   describe(at_once).c_str(), describe(in_pieces).c_str());
    }
    FUZZ_CHECK(sameOutcome(at_once, in_pieces));
    FUZZ_CHECK(at_once.body.size() <= answer.size());
    if (mode == ResponseParser::Mode::head_only && at_once.head_done && !at_once.fault) {
      // The head ends at its blank line; what follows is the caller's.
      const std::size_t blank = answer.find("\r\n\r\n");
      FUZZ_CHECK(blank != std::string::npos);
      FUZZ_CHECK(at_once.consumed == blank + 4);
    }
  }

  const Outcome head = drive(ResponseParser::Mode::head_only, whole);
  {
    ScriptedTransport transport(answer, splits, options & 1);
    std::string leftover = "kept";
    Result<ResponseHead> read = readResponseHead(transport, leftover);
    FUZZ_CHECK(read.ok() == (head.head_done && !head.fault));
    if (read) {
      FUZZ_CHECK(read->status == head.status);
      // What came in behind the head is kept, in order, in front of what
      // the connection has not delivered yet.
      FUZZ_CHECK(leftover + std::string(transport.unread()) ==
                 "kept" + answer.substr(head.consumed));
    } else {
      FUZZ_CHECK(leftover == "kept");
    }
  }

  const Outcome full = drive(ResponseParser::Mode::whole_answer, whole);
  {
    ScriptedTransport transport(answer, splits, options & 2);
    const std::uint64_t error_body_limit = options >> 2;
    HttpRequest request{"GET", "/v1.41/info", {{"Host", "docker"}}, ""};
    Result<HttpResponse> response = exchangeRequest(transport, request, error_body_limit);
    if (response) {
      FUZZ_CHECK(full.head_done);
      FUZZ_CHECK(response->head.status == full.status);
      const bool success = full.status >= 200 && full.status <= 399;
      if (success) {
        FUZZ_CHECK(!response->body_over_limit);
        FUZZ_CHECK(!full.fault && response->body == full.body);
      } else if (!response->body_over_limit) {
        FUZZ_CHECK(response->body.size() <= error_body_limit);
      }
    } else if (!full.fault) {
      // Only an error answer's body limit can fail where the plain parse did not.
      FUZZ_CHECK(full.status < 200 || full.status > 399);
    }
  }
  return 0;
}
