// The non-blocking steps of the transports, driven from one thread by a small
// poll loop as the run's event loop drives them: over a socket pair with
// bytes left over from the upgrade, and over TLS against an in-process
// OpenSSL server that updates its keys and tries to renegotiate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "fake_engine.hpp"
#include "src/base/unique_fd.hpp"
#include "src/engine/tls.hpp"
#include "src/engine/transport.hpp"

namespace vornex::engine {
namespace {

using testing::TempDir;

constexpr int kPollLimitMs = 10000;

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + seed + i / 997) & 0xff);
  }
  return bytes;
}

// Two connected stream sockets.
std::pair<UniqueFd, UniqueFd> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

short pollEvents(IoWait wait) {
  switch (wait) {
    case IoWait::readable:
      return POLLIN;
    case IoWait::writable:
      return POLLOUT;
    case IoWait::none:
      break;
  }
  return 0;
}

bool happened(IoWait wait, short revents) {
  // An error or hang-up wakes either direction: the step then says what it
  // means.
  return (revents & (pollEvents(wait) | POLLERR | POLLHUP)) != 0;
}

// What a loop that drives a transport by steps alone saw.
struct StepRun {
  std::string received;
  bool clean_end = false;      // tryRead said {0, none}
  std::optional<Error> error;  // the error that ended the stream
  bool input_ended = false;    // trySendEnd said {0, none}
  bool stalled = false;        // nothing happened for kPollLimitMs
};

// Drives transport from this thread alone: reads into a small buffer once per
// turn (more only when poll or hasBuffered says so), writes input as far as
// allowed_input(bytes received so far) lets it, handing the same bytes again
// after a wait, and with end_input ends the input after its last byte.  Ends
// at the end of the stream or its error.
StepRun driveBySteps(ByteTransport& transport, const std::string& input,
                     const std::function<std::size_t(std::size_t)>& allowed_input,
                     bool end_input = true) {
  StepRun run;
  if (Status status = transport.enterStepMode(); !status) {
    run.error = status.error();
    return run;
  }
  IoWait read_wait = IoWait::none;
  IoWait write_wait = IoWait::none;
  std::size_t sent = 0;
  std::size_t pending = 0;  // bytes handed to a write that said wait
  char buffer[4096];
  for (;;) {
    if (read_wait == IoWait::none || transport.hasBuffered()) {
      Result<IoStep> step = transport.tryRead(buffer, sizeof buffer);
      if (!step) {
        run.error = step.error();
        return run;
      }
      if (step->bytes > 0) {
        run.received.append(buffer, step->bytes);
        // One read a turn: the next one comes from poll or hasBuffered.
        read_wait = IoWait::readable;
      } else if (step->wait == IoWait::none) {
        run.clean_end = true;
        // As the run does at the output's end: the input's end, once more
        // (a read may have sent what its step was waiting to send).
        if (end_input && sent == input.size() && !run.input_ended) {
          Result<IoStep> end = transport.trySendEnd();
          run.input_ended = end && end->wait == IoWait::none;
        }
        return run;
      } else {
        read_wait = step->wait;
      }
    }
    std::size_t allowed = std::min(input.size(), allowed_input(run.received.size()));
    bool has_output = sent < allowed || (end_input && sent == input.size() && !run.input_ended);
    if (has_output && write_wait == IoWait::none) {
      Result<IoStep> step = IoStep{};
      if (sent < input.size()) {
        std::size_t size = pending > 0 ? pending : allowed - sent;
        step = transport.tryWrite(std::string_view(input).substr(sent, size));
        if (step && step->bytes > size) ADD_FAILURE() << "a write took more than it was given";
        pending = step && step->bytes == 0 ? size : 0;
        if (step) sent += step->bytes;
      } else {
        step = transport.trySendEnd();
        if (step && step->wait == IoWait::none) run.input_ended = true;
      }
      if (!step) {
        run.error = step.error();
        return run;
      }
      write_wait = step->bytes > 0 ? IoWait::none : step->wait;
      continue;
    }
    bool read_now = read_wait == IoWait::none || transport.hasBuffered();
    if (read_now) continue;
    pollfd entry{transport.pollFd(), pollEvents(read_wait), 0};
    if (has_output) entry.events = static_cast<short>(entry.events | pollEvents(write_wait));
    int ready = ::poll(&entry, 1, kPollLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      run.stalled = true;
      return run;
    }
    if (happened(read_wait, entry.revents)) read_wait = IoWait::none;
    if (has_output && happened(write_wait, entry.revents)) write_wait = IoWait::none;
  }
}

// The leftover of the upgrade comes first, a few bytes a read; then the
// socket, whose steps wait instead of blocking; writes that fill the socket
// report how much they took; the end of our input reaches the peer, and the
// peer's end is a clean end.
TEST(SocketStepsTest, LeftoverFirstPartialWritesAndCleanEnds) {
  auto [ours, peer] = socketPair();
  int fd = ours.get();
  UpgradedConnection connection(std::make_unique<BufferedTransport>(
      std::make_unique<SocketTransport>(std::move(ours), "unix test"), "left over"));
  ByteTransport* steps = connection.steps();
  ASSERT_NE(steps, nullptr);
  ASSERT_TRUE(steps->enterStepMode().ok());
  EXPECT_EQ(steps->pollFd(), fd);
  ASSERT_TRUE(::send(peer.get(), "+socket", 7, 0) == 7);

  std::string got;
  char small[4];
  while (steps->hasBuffered()) {
    Result<IoStep> step = steps->tryRead(small, sizeof small);
    ASSERT_TRUE(step.ok()) << step.error().text();
    ASSERT_GT(step->bytes, 0u);
    got.append(small, step->bytes);
  }
  EXPECT_EQ(got, "left over");
  Result<IoStep> step = steps->tryRead(small, sizeof small);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(std::string(small, step->bytes), "+soc");
  step = steps->tryRead(small, sizeof small);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(std::string(small, step->bytes), "ket");
  step = steps->tryRead(small, sizeof small);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(step->bytes, 0u);
  EXPECT_EQ(step->wait, IoWait::readable);

  // More than the socket holds: the first write takes some of it, a later
  // one nothing and says to wait; the peer reads everything in order.
  const std::string input = pattern(4 << 20, 7);
  std::size_t sent = 0;
  bool partial = false;
  bool waited = false;
  while (sent < input.size()) {
    step = steps->tryWrite(std::string_view(input).substr(sent));
    ASSERT_TRUE(step.ok()) << step.error().text();
    if (step->bytes > 0) {
      partial = partial || (sent + step->bytes < input.size());
      sent += step->bytes;
      continue;
    }
    EXPECT_EQ(step->wait, IoWait::writable);
    waited = true;
    break;
  }
  EXPECT_TRUE(partial);
  EXPECT_TRUE(waited);
  // The peer reads to our end, answers and ends its side.
  std::string at_peer;
  std::thread peer_side([&at_peer, peer_fd = peer.get()] {
    char chunk[65536];
    ssize_t count;
    while ((count = ::recv(peer_fd, chunk, sizeof chunk, 0)) > 0) {
      at_peer.append(chunk, static_cast<std::size_t>(count));
    }
    ::send(peer_fd, "bye", 3, MSG_NOSIGNAL);
    ::shutdown(peer_fd, SHUT_WR);
  });
  const std::string rest = input.substr(sent);
  StepRun run = driveBySteps(*steps, rest, [](std::size_t) { return SIZE_MAX; });
  peer_side.join();
  EXPECT_FALSE(run.stalled);
  EXPECT_FALSE(run.error) << run.error->text();
  EXPECT_TRUE(at_peer == input) << at_peer.size() << " of " << input.size() << " bytes";
  EXPECT_TRUE(run.input_ended);
  EXPECT_TRUE(run.clean_end);
  EXPECT_EQ(run.received, "bye");
}

// A CA, an engine certificate it signs (for localhost) and a client pair, in
// a DOCKER_CERT_PATH layout.
class StepCertificates {
 public:
  StepCertificates() {
    std::string key_options = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    run("cd " + dir_.path().string() + " && openssl req -x509" + key_options +
        "-keyout ca-key.pem -out ca.pem -days 2 -subj /CN=step-ca 2>/dev/null && " +
        leaf("server", "subjectAltName=DNS:localhost") +
        leaf("cert", "extendedKeyUsage=clientAuth") +
        "mv cert-cert.pem cert.pem && mv cert-key.pem key.pem");
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string directory() const { return dir_.path().string(); }

 private:
  static std::string leaf(const std::string& name, const std::string& extension) {
    return "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
           "-key.pem -out " + name + ".csr -subj /CN=" + name + " 2>/dev/null && printf '" +
           extension + "\\n' > " + name + ".ext && openssl x509 -req -in " + name +
           ".csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 -extfile " + name +
           ".ext -out " + name + "-cert.pem 2>/dev/null && ";
  }
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
  }
  TempDir dir_;
};

struct ServerContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SessionFree {
  void operator()(SSL* session) const { SSL_free(session); }
};
using ServerContext = std::unique_ptr<SSL_CTX, ServerContextFree>;
using ServerSession = std::unique_ptr<SSL, SessionFree>;

// What the engine's side of a TLS test did; read after its thread ended.
struct ServerRecord {
  std::string received;
  int key_updates_sent = 0;      // ours, each asking for the client's
  int key_updates_received = 0;  // the client's KeyUpdate messages
  bool close_notify_received = false;
  std::string failure;  // empty when every step went as planned
};

class TlsStepsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new StepCertificates(); }
  static void TearDownTestSuite() { delete certificates_; }

  static ServerContext serverContext(int version) {
    ServerContext context(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_min_proto_version(context.get(), version);
    SSL_CTX_set_max_proto_version(context.get(), version);
    SSL_CTX_use_certificate_file(context.get(), certificates_->file("server-cert.pem").c_str(),
                                 SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context.get(), certificates_->file("server-key.pem").c_str(),
                                SSL_FILETYPE_PEM);
    // No session tickets: the stream is all the engine sends.
    SSL_CTX_set_num_tickets(context.get(), 0);
    return context;
  }

  // The client's end of fd after its handshake with the server thread.
  static std::unique_ptr<ByteTransport> clientOn(UniqueFd fd) {
    Settings settings;
    settings.cert_path = certificates_->directory();
    settings.tls_verify = true;
    Result<std::shared_ptr<const TlsClientConfig>> config = TlsClientConfig::load(settings);
    if (!config) {
      ADD_FAILURE() << config.error().text();
      return nullptr;
    }
    Result<std::unique_ptr<ByteTransport>> transport = startTls(
        std::move(fd), *config.value(), "localhost", Deadline::after(std::chrono::seconds(10)));
    if (!transport) {
      ADD_FAILURE() << transport.error().text();
      return nullptr;
    }
    return std::move(transport.value());
  }

  // Runs serve on the engine's end of a socket pair in a thread, with
  // SIGPIPE blocked there (OpenSSL's socket BIO writes with write()).  The
  // thread ends once the client's socket is closed, at the latest.
  static std::jthread serverThread(UniqueFd fd, ServerContext& context, ServerRecord& record,
                                   std::function<void(SSL*, int, ServerRecord&)> serve) {
    return std::jthread([fd = std::move(fd), &context, &record, serve = std::move(serve)] {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      ServerSession session(SSL_new(context.get()));
      SSL_set_fd(session.get(), fd.get());
      SSL_set_msg_callback_arg(session.get(), &record);
      SSL_set_msg_callback(session.get(), [](int write_p, int, int content_type, const void* buf,
                                             std::size_t len, SSL*, void* arg) {
        if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
            static_cast<const unsigned char*>(buf)[0] == SSL3_MT_KEY_UPDATE) {
          ++static_cast<ServerRecord*>(arg)->key_updates_received;
        }
      });
      if (SSL_accept(session.get()) != 1) {
        record.failure = "handshake failed";
        return;
      }
      serve(session.get(), fd.get(), record);
      // The socket stays open until the client closes it: every end the
      // client reads comes from the stream, not from the socket's end.
      pollfd hang_up{fd.get(), 0, 0};
      ::poll(&hang_up, 1, 2 * kPollLimitMs);
    });
  }

 private:
  static StepCertificates* certificates_;
};
StepCertificates* TlsStepsTest::certificates_ = nullptr;

constexpr std::size_t kStreamBytes = 2 << 20;
constexpr std::size_t kHeldBackBytes = 512 << 10;  // sent after the client's end
constexpr std::size_t kKeyUpdateEvery = 300 << 10;
constexpr std::size_t kInputBytes = 160 << 10;

// The engine's side: streams kStreamBytes, asking for a key update every
// kKeyUpdateEvery bytes, while it reads the client's input; holds the last
// kHeldBackBytes back until the client's close_notify, then asks for one
// more key update, sends them, and ends with its own close_notify.  Non-blocking,
// polled, so that it reads and writes at once.
void streamWithKeyUpdates(SSL* ssl, int fd, ServerRecord& record) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string stream = pattern(kStreamBytes, 3);
  std::size_t sent = 0;
  std::size_t pending = 0;  // the size of a write that must be handed again
  std::size_t next_update = kKeyUpdateEvery;
  bool final_update = false;
  bool want_out = false;
  auto fail = [&](const std::string& what) {
    record.failure =
        what + ": " +
        (ERR_peek_error() != 0 ? ERR_reason_error_string(ERR_peek_error()) : "no reason");
  };
  for (;;) {
    bool progress = false;
    want_out = false;
    while (!record.close_notify_received) {
      char chunk[16384];
      std::size_t got = 0;
      if (SSL_read_ex(ssl, chunk, sizeof chunk, &got) == 1) {
        record.received.append(chunk, got);
        progress = true;
        continue;
      }
      int error = SSL_get_error(ssl, 0);
      if (error == SSL_ERROR_ZERO_RETURN) {
        record.close_notify_received = true;
        progress = true;
      } else if (error == SSL_ERROR_WANT_WRITE) {
        want_out = true;  // a key update asked for is still on its way out
      } else if (error != SSL_ERROR_WANT_READ) {
        return fail("read");
      }
      break;
    }
    std::size_t limit =
        record.close_notify_received ? stream.size() : stream.size() - kHeldBackBytes;
    // One update at a time: the next is asked for once the last went out
    // with a write.
    if (pending == 0 && record.close_notify_received && !final_update) {
      if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return fail("key update");
      final_update = true;
    } else if (pending == 0 && sent >= next_update && sent < limit) {
      if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return fail("key update");
      next_update += kKeyUpdateEvery;
    }
    if (sent < limit) {
      std::size_t size = pending > 0 ? pending : std::min<std::size_t>(16384, limit - sent);
      std::size_t written = 0;
      if (SSL_write_ex(ssl, stream.data() + sent, size, &written) == 1) {
        sent += written;
        pending = 0;
        progress = true;
      } else if (SSL_get_error(ssl, 0) == SSL_ERROR_WANT_WRITE) {
        pending = size;
        want_out = true;
      } else {
        return fail("write");
      }
    } else if (sent == stream.size() && final_update) {
      int result = SSL_shutdown(ssl);
      if (result >= 0) return;
      if (SSL_get_error(ssl, result) != SSL_ERROR_WANT_WRITE) return fail("shutdown");
      want_out = true;
    }
    if (progress) continue;
    pollfd entry{
        fd,
        static_cast<short>((record.close_notify_received ? 0 : POLLIN) | (want_out ? POLLOUT : 0)),
        0};
    if (::poll(&entry, 1, kPollLimitMs) == 0) return fail("stalled");
  }
}

// The engine asks for key updates all through the stream and once more after
// the client's close_notify; the client, on steps alone from one thread,
// answers them with its input, ends its input, and reads every byte and the
// engine's close_notify.
TEST_F(TlsStepsTest, KeyUpdatesThroughTheStreamAndAfterOurCloseNotify) {
  ServerContext context = serverContext(TLS1_3_VERSION);
  auto [ours, theirs] = socketPair();
  ServerRecord record;
  std::jthread server = serverThread(std::move(theirs), context, record, streamWithKeyUpdates);
  std::unique_ptr<ByteTransport> client = clientOn(std::move(ours));
  ASSERT_NE(client, nullptr);
  const std::string input = pattern(kInputBytes, 11);
  // The input goes out a little at a time, all through the first half of the
  // stream, so that writes follow the engine's key updates.
  StepRun run = driveBySteps(*client, input, [](std::size_t received) { return received / 8; });
  client.reset();  // the server thread ends at the end of the socket, if it must
  server.join();

  EXPECT_FALSE(run.stalled);
  EXPECT_FALSE(run.error) << run.error->text();
  EXPECT_TRUE(run.input_ended);
  EXPECT_TRUE(run.clean_end);
  EXPECT_EQ(run.received.size(), kStreamBytes);
  EXPECT_TRUE(run.received == pattern(kStreamBytes, 3)) << "the stream arrived changed";
  EXPECT_EQ(record.failure, "");
  EXPECT_TRUE(record.close_notify_received);
  EXPECT_TRUE(record.received == input) << record.received.size() << " of " << input.size();
  // Our writes answered the requests: the engine saw our keys change.
  EXPECT_GT(record.key_updates_received, 0);
}

// A write larger than the socket takes what went out, and the rest follows
// in later steps; the engine reads it all and our close_notify.
TEST_F(TlsStepsTest, WriteTakesWhatFitsTheRestFollows) {
  ServerContext context = serverContext(TLS1_3_VERSION);
  auto [ours, theirs] = socketPair();
  ServerRecord record;
  std::promise<void> read_now;
  std::shared_future<void> reading = read_now.get_future().share();
  std::jthread server = serverThread(
      std::move(theirs), context, record, [reading](SSL* ssl, int, ServerRecord& record) {
        reading.wait_for(std::chrono::milliseconds(kPollLimitMs));
        char chunk[16384];
        int count;
        while ((count = SSL_read(ssl, chunk, sizeof chunk)) > 0) {
          record.received.append(chunk, count);
        }
        record.close_notify_received = SSL_get_error(ssl, count) == SSL_ERROR_ZERO_RETURN;
        SSL_shutdown(ssl);
      });
  std::unique_ptr<ByteTransport> client = clientOn(std::move(ours));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->enterStepMode().ok());
  const std::string input = pattern(4 << 20, 9);
  Result<IoStep> first = client->tryWrite(input);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_GT(first->bytes, 0u);
  EXPECT_LT(first->bytes, input.size());
  read_now.set_value();
  StepRun run =
      driveBySteps(*client, input.substr(first->bytes), [](std::size_t) { return SIZE_MAX; });
  client.reset();
  server.join();
  EXPECT_FALSE(run.error) << run.error->text();
  EXPECT_TRUE(run.clean_end);
  EXPECT_TRUE(record.close_notify_received);
  EXPECT_TRUE(record.received == input) << record.received.size() << " of " << input.size();
}

constexpr std::size_t kEchoBytes = 5 << 20;
constexpr std::size_t kEchoBacklogBytes = 64 << 10;

// The engine's side of a `cat` round trip: echoes every byte it reads, and
// reads only while less than kEchoBacklogBytes wait to be echoed, so that
// the socket buffers fill both ways; asks for a key update after every chunk
// it reads and every chunk it writes (whenever the last one has gone out);
// ends with its close_notify once the client's has come and all is echoed.
void echoWithKeyUpdates(SSL* ssl, int fd, ServerRecord& record) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string backlog;
  std::size_t pending = 0;  // the size of a write that must be handed again
  auto fail = [&](const std::string& what) {
    record.failure =
        what + ": " +
        (ERR_peek_error() != 0 ? ERR_reason_error_string(ERR_peek_error()) : "no reason");
  };
  auto askForKeyUpdate = [&] {
    if (pending != 0 || SSL_is_init_finished(ssl) != 1) return true;
    if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return false;
    ++record.key_updates_sent;
    return true;
  };
  for (;;) {
    bool progress = false;
    bool want_in = false;
    bool want_out = false;
    ERR_clear_error();
    if (!record.close_notify_received && backlog.size() < kEchoBacklogBytes) {
      char chunk[16384];
      std::size_t got = 0;
      if (SSL_read_ex(ssl, chunk, sizeof chunk, &got) == 1) {
        record.received.append(chunk, got);
        backlog.append(chunk, got);
        if (!askForKeyUpdate()) return fail("key update");
        progress = true;
      } else if (int error = SSL_get_error(ssl, 0); error == SSL_ERROR_ZERO_RETURN) {
        record.close_notify_received = progress = true;
      } else if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        (error == SSL_ERROR_WANT_READ ? want_in : want_out) = true;
      } else {
        return fail("read");
      }
    }
    if (!backlog.empty()) {
      std::size_t size = pending > 0 ? pending : std::min<std::size_t>(16384, backlog.size());
      std::size_t written = 0;
      if (SSL_write_ex(ssl, backlog.data(), size, &written) == 1) {
        backlog.erase(0, written);
        pending = 0;
        if (!askForKeyUpdate()) return fail("key update");
        progress = true;
      } else if (int error = SSL_get_error(ssl, 0);
                 error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        pending = size;
        (error == SSL_ERROR_WANT_READ ? want_in : want_out) = true;
      } else {
        return fail("write");
      }
    } else if (record.close_notify_received) {
      int result = SSL_shutdown(ssl);
      if (result >= 0) return;
      if (SSL_get_error(ssl, result) != SSL_ERROR_WANT_WRITE) return fail("shutdown");
      want_out = true;
    }
    if (progress) continue;
    pollfd entry{fd, static_cast<short>((want_in ? POLLIN : 0) | (want_out ? POLLOUT : 0)), 0};
    if (::poll(&entry, 1, kPollLimitMs) == 0) return fail("stalled");
  }
}

// A `cat` round trip of 5 MB under an engine that asks for a key update after
// every chunk either way, while the input is written as fast as the socket
// takes it: the client, on steps alone from one thread, keeps reading while
// its writes wait, answers every request from within its reads, and both
// directions arrive byte for byte.
TEST_F(TlsStepsTest, EchoWithKeyUpdatesAfterEveryChunkBothWays) {
  ServerContext context = serverContext(TLS1_3_VERSION);
  auto [ours, theirs] = socketPair();
  ServerRecord record;
  std::jthread server = serverThread(std::move(theirs), context, record, echoWithKeyUpdates);
  std::unique_ptr<ByteTransport> client = clientOn(std::move(ours));
  ASSERT_NE(client, nullptr);
  const std::string input = pattern(kEchoBytes, 17);
  StepRun run = driveBySteps(*client, input, [](std::size_t) { return SIZE_MAX; });
  client.reset();
  server.join();

  EXPECT_FALSE(run.stalled);
  EXPECT_FALSE(run.error) << run.error->text();
  EXPECT_TRUE(run.input_ended);
  EXPECT_TRUE(run.clean_end);
  EXPECT_EQ(record.failure, "");
  EXPECT_TRUE(record.close_notify_received);
  EXPECT_TRUE(record.received == input) << record.received.size() << " of " << input.size();
  EXPECT_EQ(run.received.size(), input.size());
  EXPECT_TRUE(run.received == input) << "the echo arrived changed";
  // Many requests, each answered.
  EXPECT_GT(record.key_updates_sent, 100);
  EXPECT_GT(record.key_updates_received, 100);
}

// Records the socket could not take when the input paused wait in the
// transport, and the loop then waits only to read: the engine's answer comes
// only once the whole input is in, so pollFd must wake that wait for the
// socket's room too, and the read step send them.
TEST_F(TlsStepsTest, QueuedRecordsGoOutWhileTheLoopOnlyWaitsToRead) {
  ServerContext context = serverContext(TLS1_3_VERSION);
  auto [ours, theirs] = socketPair();
  const std::string input = pattern(200 << 10, 23);
  ServerRecord record;
  std::promise<void> read_now;
  std::shared_future<void> reading = read_now.get_future().share();
  std::jthread server = serverThread(std::move(theirs), context, record,
                                     [&, reading](SSL* ssl, int, ServerRecord& record) {
                                       reading.wait_for(std::chrono::milliseconds(kPollLimitMs));
                                       char chunk[16384];
                                       int count = 0;
                                       while (record.received.size() < input.size() &&
                                              (count = SSL_read(ssl, chunk, sizeof chunk)) > 0) {
                                         record.received.append(chunk, count);
                                       }
                                       SSL_write(ssl, "all in", 6);
                                       SSL_shutdown(ssl);
                                     });
  // A small socket buffer: most of the input must wait in the transport.
  int send_buffer = 16 << 10;
  ::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  std::unique_ptr<ByteTransport> client = clientOn(std::move(ours));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->enterStepMode().ok());
  std::size_t sent = 0;
  while (sent < input.size()) {
    Result<IoStep> step = client->tryWrite(std::string_view(input).substr(sent));
    ASSERT_TRUE(step.ok()) << step.error().text();
    ASSERT_GT(step->bytes, 0u) << "the input fits below the queue's cap";
    sent += step->bytes;
  }
  read_now.set_value();
  // The input paused: only the read's wait, on pollFd, from now on.
  StepRun run = driveBySteps(
      *client, "", [](std::size_t) { return 0; }, false);
  client.reset();
  server.join();
  EXPECT_FALSE(run.stalled);
  EXPECT_FALSE(run.error) << run.error->text();
  EXPECT_TRUE(record.received == input) << record.received.size() << " of " << input.size();
  EXPECT_EQ(run.received, "all in");
  EXPECT_TRUE(run.clean_end);
}

// How a TLS 1.2 engine's stream ends after some data, and the error the
// client's step read then ends with.
constexpr const char* kCutText =
    "read: unexpected EOF (the engine's TLS stream ended without its close_notify)";

// Sends the HelloRequest of a renegotiation.
void askToRenegotiate(SSL* ssl) {
  SSL_renegotiate(ssl);
  SSL_do_handshake(ssl);
}

// Closes the engine's socket in place (fd then names a socket whose peer is
// gone): with our refusal unread, the client meets a reset.
void resetInPlace(int fd) {
  int spare[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, spare) != 0) return;
  ::close(spare[1]);
  ::dup2(spare[0], fd);
  ::close(spare[0]);
}

// However the engine ends the connection after asking to renegotiate (its
// alert, a reset once our refusal has come, a bare end before it could),
// the error names the refusal; a cut without one says it was cut.
TEST_F(TlsStepsTest, RefusedRenegotiationAndCutStreamEndReadsWithTheirCause) {
  struct Case {
    std::string name;
    std::function<void(SSL*, int)> end;
    std::string error;
    bool input_ended = false;  // the client ends its input at once
  };
  const std::string refused = "read: the engine asked to renegotiate TLS, which is refused";
  const Case cases[] = {
      {"renegotiation, then an alert",
       [](SSL* ssl, int) {
         askToRenegotiate(ssl);
         SSL_write(ssl, "more", 4);
         // Reads our refusal and ends the connection with an alert.
         char byte;
         SSL_read(ssl, &byte, 1);
       },
       refused},
      {"renegotiation, then a reset",
       [](SSL* ssl, int fd) {
         askToRenegotiate(ssl);
         pollfd refusal{fd, POLLIN, 0};
         ::poll(&refusal, 1, kPollLimitMs);
         resetInPlace(fd);
       },
       refused},
      {"renegotiation, then the end before our refusal",
       [](SSL* ssl, int fd) {
         askToRenegotiate(ssl);
         ::shutdown(fd, SHUT_RDWR);
       },
       refused},
      {"renegotiation after our close_notify",
       [](SSL* ssl, int) {
         char byte;
         while (SSL_read(ssl, &byte, 1) > 0) {
         }
         askToRenegotiate(ssl);
         // Waits for the answer, which cannot come, until the client closes.
         SSL_write(ssl, "more", 4);
       },
       refused, true},
      {"cut", [](SSL*, int fd) { ::shutdown(fd, SHUT_RDWR); }, kCutText},
  };
  const std::string stream = pattern(100000, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerContext context = serverContext(TLS1_2_VERSION);
    auto [ours, theirs] = socketPair();
    ServerRecord record;
    std::jthread server =
        serverThread(std::move(theirs), context, record, [&](SSL* ssl, int fd, ServerRecord&) {
          SSL_write(ssl, stream.data(), static_cast<int>(stream.size()));
          c.end(ssl, fd);
        });
    std::unique_ptr<ByteTransport> client = clientOn(std::move(ours));
    ASSERT_NE(client, nullptr);
    // The input stays open but in one case: after our close_notify the
    // refusal cannot reach the engine.
    StepRun run = driveBySteps(
        *client, "", [](std::size_t) { return 0; }, c.input_ended);
    client.reset();
    server.join();
    EXPECT_FALSE(run.stalled);
    EXPECT_FALSE(run.clean_end);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->text(), c.error);
    EXPECT_EQ(run.received.substr(0, stream.size()), stream);
  }
}

}  // namespace
}  // namespace vornex::engine
