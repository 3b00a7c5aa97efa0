#pragma once
// HTTP/1.1 on top of a ByteTransport: request bytes, a response parser that
// is fed bytes (pure, so a table of answers can test it), and the two ways a
// request is carried out: read the whole answer, or only its head and keep
// what follows for the caller (a protocol upgrade).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/transport.hpp"

namespace vornex::engine {

struct HeaderField {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string target;  // "/v1.41/info", or an absolute URL for an HTTP proxy
  std::vector<HeaderField> fields;
  std::string body;
};

// The request's bytes; a POST always carries Content-Length, 0 when empty.
std::string serializeRequest(const HttpRequest& request);

struct ResponseHead {
  unsigned status = 0;
  std::string reason;
  std::vector<HeaderField> fields;
  bool keep_alive = false;

  // The first field of that name, compared without case.
  std::optional<std::string> field(std::string_view name) const;
  // "404 Not Found"; the standard reason when the answer gave none.
  std::string statusText() const;
};

struct HttpResponse {
  ResponseHead head;
  std::string body;
  bool body_over_limit = false;  // reading stopped: the body exceeded the limit
};

// Parses one answer from bytes fed to it.  In head-only mode it is done after
// the head and never consumes the bytes that follow.
class ResponseParser {
 public:
  enum class Mode { whole_answer, head_only };
  explicit ResponseParser(Mode mode);
  ~ResponseParser();
  ResponseParser(ResponseParser&&) noexcept;
  ResponseParser& operator=(ResponseParser&&) noexcept;

  // Consumes a prefix of bytes (possibly none: more are needed).  Not HTTP:
  // a malformed_answer error; a header over 8 KiB: a generic error saying so; a body beyond
  // limitBody: answer_too_large; a body over 64 MiB, announced or not (or one memory cannot hold):
  // a generic error.
  Result<std::size_t> feed(std::string_view bytes);
  // The stream ended; an error unless that completes the answer.
  Status finish();

  bool headDone() const;
  bool done() const;
  const ResponseHead& head() const;  // after headDone()
  std::optional<std::uint64_t> contentLength() const;
  // Caps the body; call after the head and before the body.
  void limitBody(std::uint64_t max_bytes);
  std::string takeBody();

 private:
  Error bodyTooLarge() const;
  Error bodyOverLimit() const;

  struct State;
  std::unique_ptr<State> state_;
};

// Sends request and reads the whole answer.  For a status outside 200..399,
// at most error_body_max_bytes of body are read (body_over_limit beyond).
// answer_started, when given, tells whether any byte came back, also when
// the exchange fails.
Result<HttpResponse> exchangeRequest(ByteTransport& transport, const HttpRequest& request,
                                     std::uint64_t error_body_max_bytes,
                                     bool* answer_started = nullptr);

// Sends request and reads only the answer's head; the bytes that arrived
// behind it are appended to leftover, to be read before the transport's own.
Result<ResponseHead> sendAndReadHead(ByteTransport& transport, const HttpRequest& request,
                                     std::string& leftover);

// Sends a request that asks for a protocol upgrade.  For a status below 300
// only the head is read and the bytes behind it are appended to leftover; for
// 300 or more the whole answer, its body capped like exchangeRequest's.
Result<HttpResponse> sendAndReadUpgrade(ByteTransport& transport, const HttpRequest& request,
                                        std::string& leftover, std::uint64_t error_body_max_bytes);

// Reads only an answer's head from transport (e.g. a proxy's CONNECT answer).
Result<ResponseHead> readResponseHead(ByteTransport& transport, std::string& leftover);

}  // namespace vornex::engine
