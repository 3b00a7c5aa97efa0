#include "fake_engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vornex::engine::testing {

EnvironmentLookup variables(std::map<std::string, std::string> table) {
  return [table = std::move(table)](std::string_view name) -> std::optional<std::string> {
    auto found = table.find(std::string(name));
    if (found == table.end()) return std::nullopt;
    return found->second;
  };
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vornex-engine-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ServerConnection::ServerConnection(ScriptedServer& server, int fd, SSL* tls)
    : server_(server), fd_(fd), tls_(tls) {}

ServerConnection::~ServerConnection() {
  if (tls_ != nullptr) SSL_free(tls_);
  ::close(fd_);
}

std::string ServerConnection::readSome() {
  if (!buffered_.empty()) return takeBuffered();
  char chunk[16384];
  ssize_t count =
      tls_ != nullptr ? SSL_read(tls_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
  if (count <= 0) return std::string();
  return std::string(chunk, static_cast<std::size_t>(count));
}

std::string ServerConnection::readExactly(std::size_t size) {
  while (buffered_.size() < size) {
    char chunk[16384];
    ssize_t count =
        tls_ != nullptr ? SSL_read(tls_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (count <= 0) break;
    buffered_.append(chunk, static_cast<std::size_t>(count));
  }
  std::string out = buffered_.substr(0, size);
  buffered_.erase(0, out.size());
  return out;
}

std::optional<RecordedRequest> ServerConnection::readRequest() {
  std::size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    char chunk[16384];
    ssize_t count =
        tls_ != nullptr ? SSL_read(tls_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (count <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(count));
  }
  std::string head = buffered_.substr(0, end);
  buffered_.erase(0, end + 4);
  RecordedRequest request;
  std::size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  std::size_t first_space = line.find(' ');
  std::size_t second_space = line.find(' ', first_space + 1);
  request.method = line.substr(0, first_space);
  request.target = line.substr(first_space + 1, second_space - first_space - 1);
  std::size_t position = line_end == std::string::npos ? head.size() : line_end + 2;
  while (position < head.size()) {
    std::size_t next = head.find("\r\n", position);
    if (next == std::string::npos) next = head.size();
    std::string field = head.substr(position, next - position);
    std::size_t colon = field.find(':');
    std::string name = field.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = colon == std::string::npos ? "" : field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers[name] = value;
    position = next + 2;
  }
  if (auto length = request.headers.find("content-length"); length != request.headers.end()) {
    request.body = readExactly(std::stoul(length->second));
  }
  server_.record(request);
  return request;
}

bool ServerConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = tls_ != nullptr ? SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()))
                                    : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

void ServerConnection::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

void ServerConnection::requireCloseNotify() {
  if (tls_ != nullptr) SSL_clear_options(tls_, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

void ServerConnection::cutWithinRecord(std::string_view data) {
  // The record is made into memory, and half of it goes to the socket.
  BIO* memory = BIO_new(BIO_s_mem());
  SSL_set0_wbio(tls_, memory);
  SSL_write(tls_, data.data(), static_cast<int>(data.size()));
  char* bytes = nullptr;
  long size = BIO_get_mem_data(memory, &bytes);
  ::send(fd_, bytes, static_cast<std::size_t>(size / 2), MSG_NOSIGNAL);
  endWithoutCloseNotify();
}

void ServerConnection::endWithoutCloseNotify() {
  ::shutdown(fd_, SHUT_RDWR);
  // Nothing more of this session, the close_notify included, may go out.
  SSL_set_quiet_shutdown(tls_, 1);
}

bool ServerConnection::closeNotifyReceived() const {
  return tls_ != nullptr && (SSL_get_shutdown(tls_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

namespace {

// Holds back a handshake that offers a session, for the accepting thread to
// misbehave on (see ResumptionFault).
int holdResumingHello(SSL* ssl, int*, void* fault) {
  const unsigned char* extension = nullptr;
  std::size_t size = 0;
  if (*static_cast<const ResumptionFault*>(fault) != ResumptionFault::none &&
      SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &extension, &size) == 1) {
    return SSL_CLIENT_HELLO_RETRY;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

void misbehave(ResumptionFault fault, int fd) {
  switch (fault) {
    case ResumptionFault::stall: {
      char byte;
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
      break;
    }
    case ResumptionFault::reset: {
      linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      break;
    }
    case ResumptionFault::end:
      ::shutdown(fd, SHUT_RDWR);
      break;
    case ResumptionFault::none:
      break;
  }
}

}  // namespace

ScriptedServer::ScriptedServer(std::string unix_path, Handler handler, std::optional<ServerTls> tls)
    : handler_(std::move(handler)), unix_path_(std::move(unix_path)) {
  if (unix_path_.empty()) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  } else {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, unix_path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind failed");
    }
  }
  ::listen(listen_fd_, 64);
  if (tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    // Like the engine, take a bare end of stream (our half-close) as the end
    // of the client's input and keep answering.
    SSL_CTX_set_options(tls_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Any certificate a test gives is served, also one too weak for the
    // client's side, as an old engine would serve it.
    SSL_CTX_set_security_level(tls_, 0);
    SSL_CTX_use_certificate_chain_file(tls_, tls->cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(tls_, tls->key_file.c_str(), SSL_FILETYPE_PEM);
    if (!tls->client_ca_file.empty()) {
      SSL_CTX_load_verify_locations(tls_, tls->client_ca_file.c_str(), nullptr);
      SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      if (tls->session_id_context) {
        static const unsigned char kContext[] = "vornex-test";
        SSL_CTX_set_session_id_context(tls_, kContext, sizeof kContext - 1);
      }
    }
    resumption_fault_ = tls->resumption_fault;
    SSL_CTX_set_client_hello_cb(tls_, holdResumingHello, &resumption_fault_);
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& thread : threads_) thread.join();
  ::close(listen_fd_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

void ScriptedServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    ++accepted_;
    // As an engine does: small answers go out at once, with no Nagle delay.
    int on = 1;
    if (unix_path_.empty()) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard<std::mutex> lock(mutex_);
    connection_fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      // OpenSSL writes a TLS session with write(), and a client that has
      // already closed makes that a SIGPIPE (its close_notify on shutdown,
      // most often).  Blocked in this thread only, where it is directed, it
      // becomes EPIPE; the client, in other threads, still meets SIGPIPE, so
      // a write of its own without MSG_NOSIGNAL still shows.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      // Forgotten before the descriptor closes, so the destructor never
      // shuts down a number that was reused meanwhile.
      auto forget = [this, fd] {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(connection_fds_, fd);
      };
      SSL* session = tls_ != nullptr ? SSL_new(tls_) : nullptr;
      ServerConnection connection(*this, fd, session);
      if (session != nullptr) {
        SSL_set_fd(session, fd);
        if (int accepted = SSL_accept(session); accepted != 1) {
          if (SSL_get_error(session, accepted) == SSL_ERROR_WANT_CLIENT_HELLO_CB) {
            misbehave(resumption_fault_, fd);
          }
          forget();
          return;
        }
      }
      handler_(connection);
      if (session != nullptr) SSL_shutdown(session);
      forget();
    });
  }
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void ScriptedServer::record(const RecordedRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(request);
}

std::string httpAnswer(const std::string& status, const std::string& body,
                       const std::string& content_type) {
  std::string answer = "HTTP/1.1 " + status + "\r\n";
  if (!content_type.empty()) answer += "Content-Type: " + content_type + "\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return answer;
}

ScriptedServer::Handler answerEach(std::function<std::string(const RecordedRequest&)> answer) {
  return [answer = std::move(answer)](ServerConnection& connection) {
    while (std::optional<RecordedRequest> request = connection.readRequest()) {
      if (!connection.write(answer(*request))) return;
    }
  };
}

void relayBytes(ServerConnection& a, int b) {
  std::string early = a.takeBuffered();
  if (!early.empty()) ::send(b, early.data(), early.size(), MSG_NOSIGNAL);
  bool a_open = true;
  bool b_open = true;
  while (a_open || b_open) {
    pollfd entries[2] = {{a.fd(), static_cast<short>(a_open ? POLLIN : 0), 0},
                         {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    if (::poll(entries, 2, 5000) <= 0) return;
    char chunk[16384];
    if (entries[0].revents != 0) {
      ssize_t count = ::recv(a.fd(), chunk, sizeof chunk, 0);
      if (count <= 0) {
        a_open = false;
        ::shutdown(b, SHUT_WR);
      } else {
        ::send(b, chunk, static_cast<std::size_t>(count), MSG_NOSIGNAL);
      }
    }
    if (entries[1].revents != 0) {
      ssize_t count = ::recv(b, chunk, sizeof chunk, 0);
      if (count <= 0) {
        b_open = false;
        a.shutdownWrite();
      } else {
        a.write(std::string_view(chunk, static_cast<std::size_t>(count)));
      }
    }
  }
}

int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vornex::engine::testing
