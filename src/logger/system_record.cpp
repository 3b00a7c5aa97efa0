#include "src/logger/system_record.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "src/base/escape.hpp"
#include "src/base/last_words.hpp"
#include "src/base/sys.hpp"

namespace vornex::record {
namespace {

// Caps of the fields other than the command, quotes included: together they
// leave the command a few hundred bytes in the worst case.
constexpr std::size_t kNameBytes = 66;  // user, SUDO_USER
constexpr std::size_t kContainerBytes = 130;
constexpr std::size_t kRunAsBytes = 34;
constexpr std::size_t kEndpointBytes = 160;
constexpr std::size_t kExecIdBytes = 82;
constexpr std::size_t kErrorBytes = 400;

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexEscapes(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
  }
}

// The next unit of text escaped for the record: one ASCII byte, one escape,
// or one whole UTF-8 sequence, so that a cut never splits either.  Returns
// the bytes of text it took.
std::size_t escapeUnit(std::string_view text, std::string& unit) {
  unit.clear();
  const auto byte = static_cast<unsigned char>(text[0]);
  if (byte >= 0x80) {
    const std::size_t length = utf8SequenceLength(text);
    if (length == 0) {
      appendHexEscapes(unit, text.substr(0, 1));
      return 1;
    }
    // U+0080 to U+009F are the C1 controls: a terminal that shows the
    // record would act on them (0x9B starts a control sequence).
    const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
    if (c1) {
      appendHexEscapes(unit, text.substr(0, 2));
    } else {
      unit.assign(text.substr(0, length));
    }
    return length;
  }
  switch (byte) {
    case '\\':
      unit = "\\\\";
      break;
    case '"':
      unit = "\\\"";
      break;
    case '\n':
      unit = "\\n";
      break;
    case '\r':
      unit = "\\r";
      break;
    case '\t':
      unit = "\\t";
      break;
    default:
      if (byte < 0x20 || byte == 0x7F) {
        appendHexEscapes(unit, text.substr(0, 1));
      } else {
        unit = static_cast<char>(byte);
      }
  }
  return 1;
}

// Appends the words, each quoted and escaped, a blank between two, the
// whole (marker included) at most limit bytes.  When they do not fit they
// are cut after a whole word or within one, never within an escape or a
// UTF-8 sequence; a word cut within is closed with its quote, and the marker
// follows.  False when cut.
bool appendQuotedWords(std::string& out, const std::vector<std::string_view>& words,
                       std::size_t limit) {
  std::string full;
  std::string unit;
  // The longest beginning that leaves room for the marker: its length and
  // whether it ends within a word's quotes.
  std::size_t kept = 0;
  bool kept_in_quotes = false;
  const std::size_t cut_limit = limit >= kCutMarker.size() ? limit - kCutMarker.size() : 0;
  auto mark = [&](bool in_quotes) {
    if (full.size() + (in_quotes ? 1 : 0) <= cut_limit) {
      kept = full.size();
      kept_in_quotes = in_quotes;
    }
  };
  bool whole = true;
  for (std::size_t w = 0; w < words.size() && whole; ++w) {
    if (w > 0) full += ' ';
    full += '"';
    const std::string_view text = words[w];
    std::size_t i = 0;
    while (i < text.size()) {
      i += escapeUnit(text.substr(i), unit);
      full += unit;
      if (full.size() > limit) {
        whole = false;  // no need to escape what can never be written
        break;
      }
      mark(true);
    }
    full += '"';
    if (full.size() > limit) whole = false;
    if (whole) mark(false);
  }
  if (whole) {
    out += full;
    return true;
  }
  if (kept == 0 && limit < kCutMarker.size()) return false;
  out.append(full, 0, kept);
  if (kept_in_quotes) out += '"';
  out += kCutMarker;
  return false;
}

bool appendQuoted(std::string& out, std::string_view text, std::size_t limit) {
  return appendQuotedWords(out, {text}, limit);
}

void appendField(std::string& out, std::string_view key, std::string_view text, std::size_t limit) {
  out += ' ';
  out += key;
  out += '=';
  appendQuoted(out, text, limit);
}

void appendNumber(std::string& out, std::string_view key, long long number) {
  out += ' ';
  out += key;
  out += '=';
  out += std::to_string(number);
}

}  // namespace

std::string formatHeader(const std::tm& local_time, long pid) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int month = local_time.tm_mon >= 0 && local_time.tm_mon < 12 ? local_time.tm_mon : 0;
  char text[96];
  std::snprintf(text, sizeof text, "<%d>%s %2d %02d:%02d:%02d %.*s[%ld]: ", kPriority,
                kMonths[month], local_time.tm_mday, local_time.tm_hour, local_time.tm_min,
                local_time.tm_sec, static_cast<int>(kIdent.size()), kIdent.data(), pid);
  return text;
}

std::string formatStart(std::string_view header, const StartFacts& facts, std::size_t max_bytes) {
  std::string out(header);
  out += "start";
  appendField(out, "user", facts.user, kNameBytes);
  appendNumber(out, "uid", static_cast<long long>(facts.uid));
  // Named for where it comes from: anyone may set SUDO_USER.
  if (facts.sudo_user) appendField(out, "sudo_user_env", *facts.sudo_user, kNameBytes);
  appendField(out, "container", facts.container, kContainerBytes);
  appendField(out, "as", facts.run_as, kRunAsBytes);
  out += facts.tty ? " tty=yes" : " tty=no";
  appendField(out, "endpoint", facts.endpoint, kEndpointBytes);
  appendField(out, "exec", facts.exec_id, kExecIdBytes);
  out += " command=";
  const std::vector<std::string_view> words(facts.command.begin(), facts.command.end());
  appendQuotedWords(out, words, max_bytes > out.size() ? max_bytes - out.size() : 0);
  if (out.size() > max_bytes && max_bytes >= kCutMarker.size()) {
    // Only a header or fields far beyond their caps get here.
    out.resize(max_bytes - kCutMarker.size());
    out += kCutMarker;
  }
  return out;
}

std::string formatEnd(std::string_view header, const EndFacts& facts, std::size_t max_bytes) {
  std::string out(header);
  out += "end";
  appendNumber(out, "status", facts.status);
  out += " why=";
  out += facts.why;
  if (facts.signo != 0) appendNumber(out, "signal", facts.signo);
  appendNumber(out, "duration_ms", facts.duration.count());
  if (facts.stays == kStaysUnknown) {
    out += " stays=";
    out += kStaysUnknown;
  } else if (facts.stays) {
    appendField(out, "stays", *facts.stays, kNameBytes);
  }
  if (facts.error) {
    const std::size_t room = max_bytes > out.size() + 7 ? max_bytes - out.size() - 7 : 0;
    appendField(out, "error", *facts.error, std::min(room, kErrorBytes));
  }
  if (out.size() > max_bytes && max_bytes >= kCutMarker.size()) {
    out.resize(max_bytes - kCutMarker.size());
    out += kCutMarker;
  }
  return out;
}

SystemLogSender::SystemLogSender(std::string socket_path)
    : socket_path_(std::move(socket_path)),
      socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
  if (!socket_.valid()) open_errno_ = errno;
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (socket_path_.size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
    address_ = address;
  }
}

void SystemLogSender::keepAsLastWords(std::string_view datagram) const {
  if (socket_.valid() && address_) last_words::keepRecordLine(socket_.get(), *address_, datagram);
}

Status SystemLogSender::send(std::string_view datagram) const {
  if (!socket_.valid()) return sys::systemError("socket", open_errno_);
  if (!address_) return sys::systemError("sendto", socket_path_, ENAMETOOLONG);
  // Non-blocking: a system log that does not read (a stalled journal) fills
  // its queue, and the datagram is dropped with EAGAIN rather than waited for.
  const ssize_t sent = sys::retryOnInterrupt([&] {
    return ::sendto(socket_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const struct sockaddr*>(&*address_), sizeof *address_);
  });
  if (sent < 0) {
    const int err = errno;
    Error failed = sys::systemError("sendto", socket_path_, err);
    // Nothing there, or nobody listening: a host without a system log.
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) {
      return Error(failed.text(), ErrorKind::unreachable);
    }
    return failed;
  }
  return Status::success();
}

RunRecord::RunRecord(StartFacts facts, SystemLogSender sender)
    : facts_(std::move(facts)), sender_(std::move(sender)) {
  // The zone is read now, before the run, not by the first line's local
  // time in the loop.
  ::tzset();
}

std::string RunRecord::header() const {
  const time_t now = ::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) local = std::tm{};
  return formatHeader(local, static_cast<long>(::getpid()));
}

Status RunRecord::writeStart() {
  if (started_at_) return Status::success();
  started_at_ = Clock::now();
  return sender_.send(formatStart(header(), facts_));
}

std::string RunRecord::endLineNow(EndFacts facts) const {
  facts.duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *started_at_);
  return formatEnd(header(), facts);
}

Status RunRecord::writeEnd(EndFacts facts) {
  if (!started_at_ || ended_) return Status::success();
  ended_ = true;
  Status sent = sender_.send(endLineNow(std::move(facts)));
  last_words::recordLineSent();
  return sent;
}

void RunRecord::keepEndAhead(EndFacts facts) {
  if (!started_at_ || ended_) return;
  sender_.keepAsLastWords(endLineNow(std::move(facts)));
}

}  // namespace vornex::record
