// The only translation unit that includes Beast: it is heavy to compile.
#include "src/engine/http.hpp"

#include <boost/beast/http.hpp>
#include <new>
#include <sstream>
#include <stdexcept>

#include "src/engine/request_text.hpp"

namespace vornex::engine {

namespace http = boost::beast::http;

namespace {

// Enough of a non-HTTP answer to tell what it is (e.g. a TLS alert).
constexpr std::size_t kShownBytes = 32;
constexpr std::size_t kReadChunkBytes = 16384;
// A successful answer's body is held whole, its buffer reserved from the
// announced length.  Every answer this client asks for is JSON of a few KiB
// (a container list of thousands, a few MiB); an announcement beyond this is
// refused before anything is reserved, and a body without one (chunked, or
// ended by the close) is cut off at the same size.
constexpr std::uint64_t kMaxHeldBodyBytes = std::uint64_t{64} << 20;
// The status line and fields of an answer together; an engine's take a few
// hundred bytes.
constexpr std::uint32_t kMaxHeaderBytes = 8192;

}  // namespace

std::string serializeRequest(const HttpRequest& request) {
  http::request<http::string_body> message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(11);
  for (const HeaderField& field : request.fields) message.insert(field.name, field.value);
  message.body() = request.body;
  if (!request.body.empty() || request.method == "POST") message.prepare_payload();
  std::ostringstream out;
  out << message;
  return out.str();
}

std::optional<std::string> ResponseHead::field(std::string_view name) const {
  for (const HeaderField& candidate : fields) {
    if (equalsIgnoringCase(candidate.name, name)) return candidate.value;
  }
  return std::nullopt;
}

std::string ResponseHead::statusText() const {
  std::string text = std::to_string(status) + " ";
  if (!reason.empty()) return text + reason;
  return text + std::string(http::obsolete_reason(http::int_to_status(status)));
}

struct ResponseParser::State {
  http::response_parser<http::string_body> parser;
  Mode mode = Mode::whole_answer;
  ResponseHead head;
  bool head_captured = false;
  bool body_limited = false;  // the caller set a limit of its own
  std::string first_bytes;
  std::uint64_t consumed_bytes = 0;

  void captureHead() {
    const auto& message = parser.get();
    head.status = message.result_int();
    head.reason = std::string(message.reason());
    for (const auto& field : message) {
      head.fields.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    head.keep_alive = message.keep_alive();
    head_captured = true;
    if (mode == Mode::whole_answer && !body_limited) {
      parser.body_limit(kMaxHeldBodyBytes);
      // A body of unknown length would grow by doubling, and each step holds
      // the old buffer and the new one at once: near the cap that is twice
      // the cap resident.  Reserving the cap up front takes address space
      // only; pages become resident as bytes are written into them, so
      // memory stays within the cap.  A known length is reserved exactly
      // when the body starts.
      if (!parser.content_length() && !parser.is_done()) {
        try {
          parser.get().body().reserve(kMaxHeldBodyBytes);
        } catch (const std::bad_alloc&) {
          // Short of address space (a ulimit): the body grows as it comes.
        }
      }
    }
    // The head is separate; from here the body may be parsed in one go.
    parser.eager(true);
  }
};

ResponseParser::ResponseParser(Mode mode) : state_(std::make_unique<State>()) {
  state_->mode = mode;
  // Answers that succeed are trusted in size; error answers get a cap from
  // the caller once their status is known.
  state_->parser.body_limit(boost::none);
  state_->parser.header_limit(kMaxHeaderBytes);
  state_->parser.eager(false);
  if (mode == Mode::head_only) state_->parser.skip(true);
}

ResponseParser::~ResponseParser() = default;
ResponseParser::ResponseParser(ResponseParser&&) noexcept = default;
ResponseParser& ResponseParser::operator=(ResponseParser&&) noexcept = default;

Result<std::size_t> ResponseParser::feed(std::string_view bytes) {
  // The same unconsumed bytes come back with more behind them, so the start
  // of the answer is taken afresh until something has been consumed.
  if (state_->consumed_bytes == 0) state_->first_bytes = bytes.substr(0, kShownBytes);
  if (done()) return std::size_t{0};
  if (state_->head_captured && !state_->body_limited && state_->mode == Mode::whole_answer) {
    const std::optional<std::uint64_t> length = contentLength();
    if (length && *length > kMaxHeldBodyBytes) return bodyTooLarge();
  }
  boost::system::error_code ec;
  std::size_t consumed = 0;
  try {
    consumed = state_->parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  } catch (const std::bad_alloc&) {
    // Below the cap, memory may still be short: an error of the answer, never
    // a crash of the launcher.
    return bodyTooLarge();
  } catch (const std::length_error&) {
    return bodyTooLarge();
  }
  if (ec == http::error::need_more) ec = {};
  if (ec == http::error::body_limit) return bodyOverLimit();
  // HTTP all the same, and no sign of a TLS engine: said as what it is.
  if (ec == http::error::header_limit) {
    return Error("the answer's header is larger than the limit of " +
                 std::to_string(kMaxHeaderBytes) + " bytes");
  }
  if (ec) {
    return Error("malformed HTTP response " + quoteBytes(state_->first_bytes, kShownBytes),
                 ErrorKind::malformed_answer);
  }
  state_->consumed_bytes += consumed;
  if (!state_->head_captured && state_->parser.is_header_done()) state_->captureHead();
  return consumed;
}

Status ResponseParser::finish() {
  if (done()) return Status::success();
  if (state_->first_bytes.empty()) {
    return Error("the engine closed the connection without answering");
  }
  boost::system::error_code ec;
  state_->parser.put_eof(ec);
  if (ec == http::error::body_limit) return bodyOverLimit();
  if (ec && !headDone()) {
    return Error("malformed HTTP response " + quoteBytes(state_->first_bytes, kShownBytes),
                 ErrorKind::malformed_answer);
  }
  if (ec) return Error("the engine closed the connection in mid-answer");
  return Status::success();
}

bool ResponseParser::headDone() const {
  return state_->head_captured;
}

bool ResponseParser::done() const {
  if (state_->mode == Mode::head_only) return state_->head_captured;
  return state_->parser.is_done();
}

const ResponseHead& ResponseParser::head() const {
  return state_->head;
}

Error ResponseParser::bodyTooLarge() const {
  const std::optional<std::uint64_t> length = contentLength();
  return Error("the answer's announced body of " +
               (length ? std::to_string(*length) : std::string("unknown")) +
               " bytes is too large to hold");
}

Error ResponseParser::bodyOverLimit() const {
  // The caller's own limit (an error answer's) is the caller's to report.
  if (state_->body_limited) {
    return Error("the answer's body exceeds its limit", ErrorKind::answer_too_large);
  }
  return Error("the answer's body of more than " + std::to_string(kMaxHeldBodyBytes) +
               " bytes is too large to hold");
}

std::optional<std::uint64_t> ResponseParser::contentLength() const {
  auto length = state_->parser.content_length();
  if (!length) return std::nullopt;
  return *length;
}

void ResponseParser::limitBody(std::uint64_t max_bytes) {
  state_->body_limited = true;
  state_->parser.body_limit(max_bytes);
}

std::string ResponseParser::takeBody() {
  return std::move(state_->parser.get().body());
}

namespace {

// Feeds the transport's bytes to parser until it is done.  on_head runs once,
// right after the head; returning false stops reading there.  The bytes read
// and not consumed stay in buffer.
template <class OnHead>
Status readInto(ByteTransport& transport, ResponseParser& parser, std::string& buffer,
                OnHead&& on_head) {
  bool head_seen = false;
  std::string chunk(kReadChunkBytes, '\0');
  for (;;) {
    while (!buffer.empty() && !parser.done()) {
      Result<std::size_t> consumed = parser.feed(buffer);
      if (!consumed) return consumed.error();
      buffer.erase(0, consumed.value());
      if (parser.headDone() && !head_seen) {
        head_seen = true;
        if (!on_head()) return Status::success();
      }
      if (consumed.value() == 0) break;
    }
    if (parser.done()) return Status::success();
    Result<std::size_t> count = transport.readSome(chunk.data(), chunk.size());
    if (!count) return count.error();
    if (count.value() == 0) {
      if (Status status = parser.finish(); !status) return status;
      // A head completed by the end of the stream is still shown; nothing
      // follows it to stop reading for.
      if (parser.headDone() && !head_seen) (void)on_head();
      return Status::success();
    }
    buffer.append(chunk.data(), count.value());
  }
}

// A failed write may have a better explanation waiting to be read: an engine
// that refuses our TLS certificate sends its alert and closes while the
// request is still going out (TLS 1.3 ends the client's handshake before the
// engine has checked the certificate), and an engine may answer and close
// before reading a whole request.
template <class T>
Result<T> explainWriteError(const Error& write_error, Result<T> read) {
  if (read.ok()) return read;
  if (read.error().kind() == ErrorKind::certificate_rejected) return read;
  return write_error;
}

// Reads an answer, its body capped at error_body_max_bytes for a status
// outside 200..399 (body_over_limit beyond).  With leftover, an answer below
// 300 switches protocols: reading ends after its head, and the bytes behind
// it, the stream's rather than a body, are appended to leftover.
Result<HttpResponse> readAnswer(ByteTransport& transport, std::uint64_t error_body_max_bytes,
                                std::string* leftover) {
  ResponseParser parser(ResponseParser::Mode::whole_answer);
  std::string buffer;
  HttpResponse response;
  bool stream_follows = false;
  Status read = readInto(transport, parser, buffer, [&] {
    unsigned status = parser.head().status;
    if (leftover != nullptr && status < 300) {
      stream_follows = true;
      return false;
    }
    if (leftover == nullptr && status >= 200 && status <= 399) return true;
    std::optional<std::uint64_t> length = parser.contentLength();
    if (length && *length > error_body_max_bytes) {
      response.body_over_limit = true;
      return false;
    }
    parser.limitBody(error_body_max_bytes);
    return true;
  });
  // Only an error answer has a limit of its own, so only it can exceed one.
  if (!read && read.error().kind() == ErrorKind::answer_too_large) {
    response.body_over_limit = true;
  } else if (!read) {
    return read.error();
  }
  response.head = parser.head();
  if (stream_follows) {
    *leftover += buffer;
  } else if (!response.body_over_limit) {
    response.body = parser.takeBody();
  }
  return response;
}

// Notes whether any byte has been read through it.
class ReadWatch final : public ByteTransport {
 public:
  ReadWatch(ByteTransport& inner, bool& got_bytes) : inner_(inner), got_bytes_(got_bytes) {}
  Result<std::size_t> readSome(char* buffer, std::size_t size) override {
    Result<std::size_t> count = inner_.readSome(buffer, size);
    if (count && count.value() > 0) got_bytes_ = true;
    return count;
  }
  Status writeAll(std::string_view bytes) override { return inner_.writeAll(bytes); }
  Status shutdownSend() override { return inner_.shutdownSend(); }
  void close() override { inner_.close(); }
  Status boundWaits(const Deadline& deadline) override { return inner_.boundWaits(deadline); }

 private:
  ByteTransport& inner_;
  bool& got_bytes_;
};

}  // namespace

Result<HttpResponse> exchangeRequest(ByteTransport& transport, const HttpRequest& request,
                                     std::uint64_t error_body_max_bytes, bool* answer_started) {
  bool ignored = false;
  ReadWatch watched(transport, answer_started != nullptr ? *answer_started : ignored);
  if (Status status = watched.writeAll(serializeRequest(request)); !status) {
    return explainWriteError(status.error(), readAnswer(watched, error_body_max_bytes, nullptr));
  }
  return readAnswer(watched, error_body_max_bytes, nullptr);
}

Result<HttpResponse> sendAndReadUpgrade(ByteTransport& transport, const HttpRequest& request,
                                        std::string& leftover, std::uint64_t error_body_max_bytes) {
  if (Status status = transport.writeAll(serializeRequest(request)); !status) {
    return explainWriteError(status.error(),
                             readAnswer(transport, error_body_max_bytes, &leftover));
  }
  return readAnswer(transport, error_body_max_bytes, &leftover);
}

Result<ResponseHead> readResponseHead(ByteTransport& transport, std::string& leftover) {
  ResponseParser parser(ResponseParser::Mode::head_only);
  std::string buffer;
  if (Status status = readInto(transport, parser, buffer, [] { return true; }); !status) {
    return status.error();
  }
  leftover += buffer;
  return parser.head();
}

Result<ResponseHead> sendAndReadHead(ByteTransport& transport, const HttpRequest& request,
                                     std::string& leftover) {
  if (Status status = transport.writeAll(serializeRequest(request)); !status) {
    return explainWriteError(status.error(), readResponseHead(transport, leftover));
  }
  return readResponseHead(transport, leftover);
}

}  // namespace vornex::engine
