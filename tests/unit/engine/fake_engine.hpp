#pragma once
// Test doubles for the engine side: a scripted server on a Unix socket or on
// 127.0.0.1 (optionally TLS) that records each request and answers with
// canned bytes, and a temporary directory that removes itself.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/engine/settings.hpp"

namespace vornex::engine::testing {

// A lookup over a table instead of the process environment.
EnvironmentLookup variables(std::map<std::string, std::string> table);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class ScriptedServer;

// One accepted connection, plain or TLS.
class ServerConnection {
 public:
  ServerConnection(ScriptedServer& server, int fd, SSL* tls);
  ~ServerConnection();
  // The next request (recorded in the server's log); nullopt at end of stream.
  std::optional<RecordedRequest> readRequest();
  std::string readSome();  // "" at end of stream
  std::string readExactly(std::size_t size);
  bool write(std::string_view bytes);
  void shutdownWrite();
  // Over TLS: from here on an end of the socket without a close_notify is an
  // error, as with OpenSSL's defaults (the server is lenient otherwise).
  void requireCloseNotify();
  // Over TLS: whether the client's close_notify has been read.
  bool closeNotifyReceived() const;
  // Over TLS: the data goes out in one record of which only the first half
  // is sent, then the socket ends, without a close_notify.
  void cutWithinRecord(std::string_view data);
  // Over TLS: the socket ends without a close_notify.
  void endWithoutCloseNotify();
  // Over TLS: whether the handshake resumed an earlier session.
  bool resumedSession() const { return tls_ != nullptr && SSL_session_reused(tls_) == 1; }
  int fd() const { return fd_; }
  // Bytes read ahead of the last request and not handed out yet.
  std::string takeBuffered() { return std::exchange(buffered_, std::string()); }

 private:
  ScriptedServer& server_;
  int fd_;
  SSL* tls_;
  std::string buffered_;
};

// What a TLS server does with a handshake that offers an earlier session
// (TLS 1.3's pre_shared_key), as some servers that cannot take one do.
enum class ResumptionFault {
  none,   // resumes, or goes on with a full handshake
  stall,  // answers nothing until the client goes
  reset,  // drops the connection with a TCP reset
  end,    // ends the connection without a word
};

struct ServerTls {
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;  // non-empty: a client certificate from this CA is required
  // With a client CA, OpenSSL resumes sessions only when the server names a
  // session ID context; without one it ends a resuming handshake with an
  // alert, as a server set up that way does.
  bool session_id_context = false;
  ResumptionFault resumption_fault = ResumptionFault::none;
};

class ScriptedServer {
 public:
  using Handler = std::function<void(ServerConnection&)>;
  // An empty unix_path listens on 127.0.0.1 with a free port.
  ScriptedServer(std::string unix_path, Handler handler,
                 std::optional<ServerTls> tls = std::nullopt);
  ~ScriptedServer();

  std::uint16_t port() const { return port_; }
  std::string tcpHost() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;
  void record(const RecordedRequest& request);
  int connectionsAccepted() const { return accepted_.load(); }

 private:
  void acceptLoop();

  Handler handler_;
  std::string unix_path_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* tls_ = nullptr;
  ResumptionFault resumption_fault_ = ResumptionFault::none;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> connection_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// "HTTP/1.1 <status>\r\nContent-Length: ..\r\n\r\n<body>".
std::string httpAnswer(const std::string& status, const std::string& body,
                       const std::string& content_type = "application/json");

// A handler that answers every request on a connection with answer(request).
ScriptedServer::Handler answerEach(std::function<std::string(const RecordedRequest&)> answer);

// Copies bytes both ways between a and the descriptor b until both ends close.
void relayBytes(ServerConnection& a, int b);

// Connects to 127.0.0.1:port; -1 on failure.
int connectLoopback(std::uint16_t port);

}  // namespace vornex::engine::testing
