#include "engine/attach.hpp"

#include <cctype>
#include <cstring>

#include "engine/api_client.hpp"
#include "engine/request_text.hpp"

namespace vornex::engine {
namespace {
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
}  // namespace

UpgradedConnection::UpgradedConnection(std::unique_ptr<ByteTransport> transport)
    : transport_(std::move(transport)), buffer_(new char[kReaderBufferBytes]) {}

ReadResult UpgradedConnection::fill(char* buffer, std::size_t size) {
  Attempt<std::size_t> got = transport_->readSome(buffer, size);
  if (!got) return {0, got.fault().error()};
  if (got.value() == 0) return {0, endOfStream()};
  return {got.value(), std::nullopt};
}

ReadResult UpgradedConnection::read(char* buffer, std::size_t size) {
  if (size == 0) return {};
  if (begin_ == end_) {
    if (size >= kReaderBufferBytes) return fill(buffer, size);
    ReadResult filled = fill(buffer_.get(), kReaderBufferBytes);
    if (filled.bytes == 0) return filled;
    begin_ = 0;
    end_ = filled.bytes;
  }
  std::size_t n = std::min(size, end_ - begin_);
  std::memcpy(buffer, buffer_.get() + begin_, n);
  begin_ += n;
  return {n, std::nullopt};
}

Result<std::size_t> UpgradedConnection::write(std::string_view data) {
  if (MaybeFault fault = transport_->writeAll(data)) return fault->error();
  return data.size();
}

Status UpgradedConnection::closeWrite() {
  // The run may be over and the connection closed by the time the input ends
  // (the output ended first); ending the sending side of a connection that is
  // already closed is nothing to report.
  if (closed_.load(std::memory_order_acquire)) return Status::success();
  if (MaybeFault fault = transport_->shutdownSend()) {
    if (closed_.load(std::memory_order_acquire)) return Status::success();
    return fault->error();
  }
  return Status::success();
}

Status UpgradedConnection::close() {
  closed_.store(true, std::memory_order_release);
  transport_->close();
  return Status::success();
}

Result<std::shared_ptr<AttachedConnection>> ApiClient::AttachExec(const Context&,
                                                                  std::string_view exec_id,
                                                                  bool tty) {
  std::string body = std::string("{\"Detach\":false,\"Tty\":") + (tty ? "true" : "false") + "}";
  HttpRequest request = buildRequest("POST", "/exec/" + percentEncode(exec_id) + "/start", body);
  request.fields.push_back({"Connection", "Upgrade"});
  request.fields.push_back({"Upgrade", "tcp"});

  // The command starts with this request and may run for hours: no limit on
  // the connection attempt either.
  Attempt<std::unique_ptr<ByteTransport>> transport = connector().open(Deadline::none());
  if (!transport) {
    return Error("cannot connect to the Docker daemon. Is 'docker daemon' running on this host?: " +
                 transport.fault().cause);
  }
  std::string leftover;
  Attempt<HttpResponse> answer =
      sendAndReadUpgrade(*transport.value(), request, leftover, kMaxErrorBodyBytes);
  if (!answer) {
    transport.value()->close();
    return transportError(answer.fault(), request);
  }
  const ResponseHead* head = &answer->head;
  // A refusal ("No such exec instance") is the engine's error, also when it
  // closes the connection after it: its body is a message, never the stream.
  if (head->status >= 300) {
    transport.value()->close();
    return answerError(answer.value(), request);
  }
  // An engine that switches without 101 answers with success and says it
  // closes the connection after its answer: the connection is the stream.
  std::optional<std::string> connection = head->field("Connection");
  bool closes_after_answer = connection && equalsIgnoringCase(*connection, "close");
  bool switched = head->status == 101 || (head->status >= 200 && closes_after_answer);
  if (!switched) {
    transport.value()->close();
    return Error("unable to upgrade to tcp, received " + std::to_string(head->status));
  }
  auto buffered =
      std::make_unique<BufferedTransport>(std::move(transport.value()), std::move(leftover));
  return std::shared_ptr<AttachedConnection>(
      std::make_shared<UpgradedConnection>(std::move(buffered)));
}

}  // namespace vornex::engine
