#include "src/base/last_words.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

namespace vornex::last_words {
namespace {

constexpr std::size_t kMaxDatagramBytes = 1024;

struct KeptConsole {
  int fd = -1;
  struct termios modes {};
};

struct KeptDatagram {
  int fd = -1;
  struct sockaddr_un to {};
  char bytes[kMaxDatagramBytes];
  std::size_t size = 0;
};

// Two copies of each, and the index of the one in force: a handler that
// interrupts a change on the same thread reads a whole copy, never half of
// one.  All of it is written on the thread that runs the loop.
KeptConsole g_console[2];
std::atomic<int> g_console_at{-1};  // -1: nothing to put back
KeptDatagram g_datagram[2];
std::atomic<int> g_datagram_at{-1};  // -1: nothing to send
std::atomic<bool> g_said{false};

std::atomic<void (*)(void*)> g_hand_over{nullptr};
std::atomic<void*> g_hand_over_context{nullptr};
pthread_t g_loop_thread;

constexpr char kFatalLine[] =
    "{\"level\":\"fatal\",\"error\":\"an unexpected exception ended the run\",\"message\":\"\"}\n";

[[noreturn]] void escaped() {
  if (::pthread_equal(::pthread_self(), g_loop_thread) == 0) {
    if (auto hand_over = g_hand_over.load()) {
      hand_over(g_hand_over_context.load());
      for (;;) ::pause();
    }
  }
  say();
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, kFatalLine, sizeof kFatalLine - 1);
  ::_exit(1);
}

}  // namespace

void keepConsole(int fd, const struct termios& modes) noexcept {
  const int next = g_console_at.load() == 0 ? 1 : 0;
  g_console[next].fd = fd;
  g_console[next].modes = modes;
  g_console_at.store(next);
}

void forgetConsole() noexcept {
  g_console_at.store(-1);
}

void keepRecordLine(int fd, const struct sockaddr_un& to, std::string_view datagram) noexcept {
  const int next = g_datagram_at.load() == 0 ? 1 : 0;
  KeptDatagram& kept = g_datagram[next];
  kept.fd = fd;
  kept.to = to;
  kept.size = std::min(datagram.size(), sizeof kept.bytes);
  std::memcpy(kept.bytes, datagram.data(), kept.size);
  g_datagram_at.store(next);
}

void recordLineSent() noexcept {
  g_datagram_at.store(-1);
}

void say() noexcept {
  if (g_said.exchange(true)) return;
  if (const int at = g_console_at.exchange(-1); at >= 0) {
    ::tcsetattr(g_console[at].fd, TCSANOW, &g_console[at].modes);
  }
  if (const int at = g_datagram_at.exchange(-1); at >= 0) {
    const KeptDatagram& kept = g_datagram[at];
    ::sendto(kept.fd, kept.bytes, kept.size, MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const struct sockaddr*>(&kept.to), sizeof kept.to);
  }
}

void onEscapedException(void (*hand_over)(void* context), void* context) noexcept {
  g_loop_thread = ::pthread_self();
  g_hand_over_context.store(context);
  g_hand_over.store(hand_over);
  std::set_terminate(escaped);
}

}  // namespace vornex::last_words
