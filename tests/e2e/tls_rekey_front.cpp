// A TLS front for end-to-end tests: terminates TLS on 127.0.0.1 (the port it
// picked goes to stdout) and relays each connection's bytes to a plain
// engine, on a Unix socket path or at host:port.  It changes its keys while
// the engine's output flows (TLS 1.3, --key-update-every BYTES: a KeyUpdate
// that asks for the client's too), after every chunk it reads or writes
// (TLS 1.3, --key-update-every-chunk), or renegotiates once (TLS 1.2,
// --renegotiate-after BYTES).  Each direction ends as a TLS engine ends it:
// the engine's end becomes a close_notify, the client's close_notify the end
// of the engine's input.  One line per connection on stdout tells what it did.
//
//   tls_rekey_front --cert F --key F --upstream PATH|HOST:PORT [mode]
//   mode: --key-update-every BYTES | --key-update-every-chunk | --renegotiate-after BYTES
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/sys.hpp"
#include "src/base/unique_fd.hpp"

namespace {

using vornex::UniqueFd;
using vornex::sys::retryOnInterrupt;

struct Options {
  std::string cert, key, upstream;
  std::size_t key_update_every = 0;  // 0: no key updates
  bool key_update_every_chunk = false;
  std::size_t renegotiate_after = 0;  // 0: no renegotiation
};

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// What a connection saw; the client's KeyUpdate messages are counted as they arrive.
struct Counts {
  std::size_t to_client = 0, to_engine = 0;
  int key_updates_sent = 0, key_updates_received = 0, renegotiations = 0;
  bool client_close_notify = false, engine_end = false;
  std::string end = "closed";
};

UniqueFd connectUpstream(const std::string& target) {
  if (target.find('/') != std::string::npos) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, target.c_str(), sizeof address.sun_path - 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (retryOnInterrupt([&] {
          return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        }) != 0) {
      return UniqueFd();
    }
    return fd;
  }
  std::size_t colon = target.rfind(':');
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (colon == std::string::npos ||
      ::getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(), &hints,
                    &found) != 0) {
    return UniqueFd();
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
  UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (retryOnInterrupt([&] { return ::connect(fd.get(), found->ai_addr, found->ai_addrlen); }) !=
      0) {
    return UniqueFd();
  }
  return fd;
}

// Relays one accepted connection until both directions have ended or one fails.
void relay(SSL_CTX* context, UniqueFd client, const Options& options) {
  Counts counts;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context));
  UniqueFd engine = connectUpstream(options.upstream);
  SSL_set_fd(ssl.get(), client.get());
  SSL_set_msg_callback_arg(ssl.get(), &counts);
  SSL_set_msg_callback(
      ssl.get(), [](int write_p, int, int type, const void* buf, std::size_t len, SSL*, void* arg) {
        if (write_p == 0 && type == SSL3_RT_HANDSHAKE && len > 0 &&
            static_cast<const unsigned char*>(buf)[0] == SSL3_MT_KEY_UPDATE) {
          ++static_cast<Counts*>(arg)->key_updates_received;
        }
      });
  timeval limit{30, 0};  // the handshake blocks, but not for ever
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (!engine.valid()) {
    counts.end = "no upstream";
  } else if (SSL_accept(ssl.get()) != 1) {
    counts.end = "handshake failed";
  } else {
    for (int fd : {client.get(), engine.get()}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::string to_client, to_engine;
    bool client_open = true, engine_open = true, engine_write_shut = false;
    bool close_notify_sent = false;
    bool read_wants_write = false, write_wants_read = false, write_wants_write = false;
    std::size_t next_update = options.key_update_every;
    // Asks for a key update both ways, when none is on its way and no write
    // waits for its retry (OpenSSL refuses one then).
    bool write_pending = false;
    auto updateKeysAfterChunk = [&] {
      if (!options.key_update_every_chunk || write_pending || SSL_is_init_finished(ssl.get()) != 1)
        return true;
      if (SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED) != 1) return false;
      ++counts.key_updates_sent;
      return true;
    };
    auto failed = [&](const char* what) {
      unsigned long code = ERR_peek_error();
      counts.end = std::string(what) + ": " +
                   (code != 0 ? ERR_reason_error_string(code) : std::strerror(errno));
    };
    for (;;) {
      bool progress = false;
      ERR_clear_error();  // SSL_get_error reads the queue: only this turn's errors in it
      if (client_open && to_engine.empty()) {
        char chunk[16384];
        std::size_t got = 0;
        read_wants_write = false;
        if (SSL_read_ex(ssl.get(), chunk, sizeof chunk, &got) == 1) {
          to_engine.assign(chunk, got);
          counts.to_engine += got;
          progress = true;
          if (!updateKeysAfterChunk()) {
            failed("key update");
            break;
          }
        } else if (int error = SSL_get_error(ssl.get(), 0); error == SSL_ERROR_ZERO_RETURN) {
          client_open = false;
          counts.client_close_notify = progress = true;
        } else if (error == SSL_ERROR_WANT_WRITE) {
          read_wants_write = true;
        } else if (error != SSL_ERROR_WANT_READ) {
          // After our close_notify the client may just close the socket.
          if (!close_notify_sent) failed("read from client");
          break;
        }
      }
      if (!to_engine.empty()) {
        ssize_t sent = retryOnInterrupt(
            [&] { return ::send(engine.get(), to_engine.data(), to_engine.size(), MSG_NOSIGNAL); });
        if (sent < 0 && errno != EAGAIN) {
          failed("write to engine");
          break;
        }
        if (sent > 0) {
          to_engine.erase(0, static_cast<std::size_t>(sent));
          progress = true;
        }
      }
      if (!client_open && to_engine.empty() && !engine_write_shut) {
        ::shutdown(engine.get(), SHUT_WR);
        engine_write_shut = true;
      }
      if (engine_open && to_client.empty()) {
        char chunk[65536];
        ssize_t got =
            retryOnInterrupt([&] { return ::recv(engine.get(), chunk, sizeof chunk, 0); });
        if (got < 0 && errno != EAGAIN) {
          failed("read from engine");
          break;
        }
        if (got == 0) engine_open = false;
        if (got > 0) to_client.assign(chunk, static_cast<std::size_t>(got));
        counts.engine_end = !engine_open;
        progress = progress || got >= 0;
      }
      write_wants_read = write_wants_write = false;
      int result = 1;
      // The output waits for the client's answer to a renegotiation, as it would for a
      // new handshake: otherwise the whole stream and its close_notify could be on
      // their way before the client's refusal is read.
      bool awaiting_handshake = SSL_renegotiate_pending(ssl.get()) == 1;
      if (!to_client.empty() && !awaiting_handshake) {
        std::size_t written = 0;
        result = SSL_write_ex(ssl.get(), to_client.data(), to_client.size(), &written);
        write_pending = result != 1;
        if (result == 1) {
          to_client.erase(0, written);
          counts.to_client += written;
          progress = true;
          if (!updateKeysAfterChunk()) {
            failed("key update");
            break;
          }
          if (options.key_update_every > 0 && counts.to_client >= next_update) {
            // Goes out before the next write's data; the client's answer comes with its next write.
            if (SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED) != 1) {
              failed("key update");
              break;
            }
            ++counts.key_updates_sent;
            next_update += options.key_update_every;
          }
          if (options.renegotiate_after > 0 && counts.renegotiations == 0 &&
              counts.to_client >= options.renegotiate_after) {
            ++counts.renegotiations;
            if (SSL_renegotiate(ssl.get()) != 1) {
              failed("renegotiate");
              break;
            }
            result = SSL_do_handshake(ssl.get());  // sends the HelloRequest
          }
        }
      } else if (to_client.empty() && !engine_open && !close_notify_sent) {
        if (SSL_is_init_finished(ssl.get()) != 1) {
          // A key update asked for after the last chunk goes out first: OpenSSL
          // refuses a shutdown before it.
          result = SSL_do_handshake(ssl.get());
          progress = result == 1;
        } else {
          result = SSL_shutdown(ssl.get());
          if (result >= 0) close_notify_sent = progress = true;
        }
      }
      if (result != 1 && !(close_notify_sent && result == 0)) {
        int error = SSL_get_error(ssl.get(), result);
        write_wants_read = error == SSL_ERROR_WANT_READ;
        write_wants_write = error == SSL_ERROR_WANT_WRITE;
        if (!write_wants_read && !write_wants_write) {
          failed("write to client");
          break;
        }
      }
      if (close_notify_sent && (!client_open || engine_write_shut)) break;
      if (progress) continue;
      short client_events =
          static_cast<short>(((client_open && to_engine.empty()) || write_wants_read ? POLLIN : 0) |
                             (read_wants_write || write_wants_write ? POLLOUT : 0));
      short engine_events = static_cast<short>((engine_open && to_client.empty() ? POLLIN : 0) |
                                               (!to_engine.empty() ? POLLOUT : 0));
      // A descriptor with nothing to wait for is left out: its hang-up would wake poll for ever.
      pollfd entries[] = {{client_events != 0 ? client.get() : -1, client_events, 0},
                          {engine_events != 0 ? engine.get() : -1, engine_events, 0}};
      if (retryOnInterrupt([&] { return ::poll(entries, 2, 60000); }) == 0) {
        counts.end = "stalled";
        break;
      }
    }
  }
  std::string line = "connection to_client=" + std::to_string(counts.to_client) +
                     " to_engine=" + std::to_string(counts.to_engine) +
                     " key_updates_sent=" + std::to_string(counts.key_updates_sent) +
                     " key_updates_received=" + std::to_string(counts.key_updates_received) +
                     " renegotiations=" + std::to_string(counts.renegotiations) +
                     " client_close_notify=" + std::to_string(counts.client_close_notify) +
                     " engine_end=" + std::to_string(counts.engine_end) + " end=" + counts.end +
                     "\n";
  // One write a line: lines of connections that end together stay whole.
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--key-update-every-chunk") {
      options.key_update_every_chunk = true;
      --i;
      continue;
    }
    if (i + 1 == argc) return std::fprintf(stderr, "%s needs a value\n", argv[i]), 2;
    std::string value = argv[i + 1];
    if (name == "--cert")
      options.cert = value;
    else if (name == "--key")
      options.key = value;
    else if (name == "--upstream")
      options.upstream = value;
    else if (name == "--key-update-every")
      options.key_update_every = std::stoul(value);
    else if (name == "--renegotiate-after")
      options.renegotiate_after = std::stoul(value);
    else
      return std::fprintf(stderr, "unknown option %s\n", argv[i]), 2;
  }
  if (options.cert.empty() || options.key.empty() || options.upstream.empty() ||
      (options.key_update_every > 0 || options.key_update_every_chunk) +
              (options.renegotiate_after > 0) >
          1) {
    std::fprintf(stderr,
                 "usage: %s --cert FILE --key FILE --upstream PATH|HOST:PORT "
                 "[--key-update-every BYTES | --key-update-every-chunk | --renegotiate-after "
                 "BYTES]\n",
                 argv[0]);
    return 2;
  }
  // OpenSSL's socket BIO writes with write(): a client gone away is an EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<SSL_CTX, SslFree> context(SSL_CTX_new(TLS_server_method()));
  // Key updates exist in TLS 1.3 only, renegotiation up to TLS 1.2.
  int version = options.renegotiate_after > 0                                    ? TLS1_2_VERSION
                : options.key_update_every > 0 || options.key_update_every_chunk ? TLS1_3_VERSION
                                                                                 : 0;
  SSL_CTX_set_min_proto_version(context.get(), version);
  SSL_CTX_set_max_proto_version(context.get(), version);
  SSL_CTX_set_num_tickets(context.get(), 0);
  if (SSL_CTX_use_certificate_chain_file(context.get(), options.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "cannot load %s / %s\n", options.cert.c_str(), options.key.c_str());
    return 1;
  }
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("%u\n", ntohs(address.sin_port));
  std::fflush(stdout);
  // Runs until killed; each connection's thread ends with its connection.
  std::vector<std::jthread> connections;
  for (;;) {
    UniqueFd client(retryOnInterrupt(
        [&] { return ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
    if (!client.valid()) continue;
    connections.emplace_back(relay, context.get(), std::move(client), std::cref(options));
  }
}
