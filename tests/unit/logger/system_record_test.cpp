#include "src/logger/system_record.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "logger/test_support.hpp"

namespace vornex::record {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::string_view kHeader = "<85>Mar  5 17:04:09 vornex[4711]: ";

std::tm march5() {
  std::tm local{};
  local.tm_year = 124;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 17;
  local.tm_min = 4;
  local.tm_sec = 9;
  return local;
}

StartFacts someStart() {
  StartFacts facts;
  facts.user = "alice";
  facts.uid = 1000;
  facts.container = "mirevast_web";
  facts.run_as = "1000:1000";
  facts.command = {"ls", "-l", "/"};
  facts.tty = true;
  facts.endpoint = "unix:///var/run/docker.sock";
  facts.exec_id = "e1";
  return facts;
}

TEST(SystemRecordFormat, HeaderIsWhatSyslogWrites) {
  EXPECT_EQ(formatHeader(march5(), 4711), kHeader);
  std::tm december = march5();
  december.tm_mon = 11;
  december.tm_mday = 24;
  december.tm_hour = 0;
  EXPECT_EQ(formatHeader(december, 1), "<85>Dec 24 00:04:09 vornex[1]: ");
}

TEST(SystemRecordFormat, StartLineNamesWhoWhereAndWhat) {
  StartFacts facts = someStart();
  EXPECT_EQ(formatStart(kHeader, facts),
            std::string(kHeader) +
                "start user=\"alice\" uid=1000 container=\"mirevast_web\" as=\"1000:1000\" "
                "tty=yes endpoint=\"unix:///var/run/docker.sock\" exec=\"e1\" "
                "command=\"ls\" \"-l\" \"/\"");
  facts.sudo_user = "bob";
  facts.tty = false;
  facts.user.clear();
  EXPECT_EQ(formatStart("", facts),
            "start user=\"\" uid=1000 sudo_user_env=\"bob\" container=\"mirevast_web\" "
            "as=\"1000:1000\" tty=no endpoint=\"unix:///var/run/docker.sock\" exec=\"e1\" "
            "command=\"ls\" \"-l\" \"/\"");
}

TEST(SystemRecordFormat, EveryFieldIsEscaped) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"a b", "\"a b\""},
      {"line\nbreak\r\t", "\"line\\nbreak\\r\\t\""},
      {"q\"uote\\", "\"q\\\"uote\\\\\""},
      {"\x1b[31mred\x7f", "\"\\x1b[31mred\\x7f\""},
      {std::string("nul\0end", 7), "\"nul\\x00end\""},
      {"%s%n", "\"%s%n\""},                                          // never a format
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // UTF-8 stays
      {"csi\xc2\x9b"
       "2J",
       "\"csi\\xc2\\x9b2J\""},               // C1 control
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},  // not UTF-8
  };
  for (const Case& c : cases) {
    StartFacts facts = someStart();
    facts.user = c.text;
    facts.sudo_user = c.text;
    facts.container = c.text;
    facts.endpoint = c.text;
    facts.command = {c.text};
    const std::string line = formatStart("", facts);
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.quoted;
    EXPECT_NE(line.find("user=" + c.quoted + " "), std::string::npos) << line;
    EXPECT_NE(line.find("sudo_user_env=" + c.quoted + " "), std::string::npos) << line;
    EXPECT_NE(line.find("container=" + c.quoted + " "), std::string::npos) << line;
    EXPECT_NE(line.find("endpoint=" + c.quoted + " "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" command=" + c.quoted)) << line;
  }
}

TEST(SystemRecordFormat, LongCommandIsCutToTheDatagramsSize) {
  StartFacts facts = someStart();
  facts.command = {"sh", "-c", std::string(5000, 'x'), "after"};
  const std::string line = formatStart(kHeader, facts);
  EXPECT_EQ(line.size(), kMaxDatagramBytes);
  EXPECT_TRUE(line.ends_with("xxx\"[truncated]")) << line;
  EXPECT_NE(line.find("command=\"sh\" \"-c\" \"xxx"), std::string::npos);

  // Cut after a whole word when the next does not begin to fit, and never
  // within an escape or a UTF-8 sequence: every size from the smallest to
  // the whole gives a well-formed line.
  facts.command = {"echo", "\n\xe2\x82\xac\x01", "tail"};
  const std::string whole = formatStart(kHeader, facts);
  const std::size_t prefix = whole.find("command=") + 8;
  for (std::size_t size = prefix + kCutMarker.size(); size <= whole.size() + 1; ++size) {
    const std::string cut = formatStart(kHeader, facts, size);
    ASSERT_LE(cut.size(), size);
    if (size >= whole.size()) {
      EXPECT_EQ(cut, whole);
      continue;
    }
    const std::string command = cut.substr(prefix);
    ASSERT_TRUE(command.ends_with(kCutMarker)) << size << ": " << command;
    const std::string quoted = command.substr(0, command.size() - kCutMarker.size());
    // Whatever was kept is a run of whole, closed words: the quotes pair up
    // and every kept piece is a beginning of the whole.
    EXPECT_TRUE(
        whole.substr(prefix).starts_with(quoted.substr(0, quoted.size() ? quoted.size() - 1 : 0)))
        << size << ": " << command;
    std::size_t quotes = 0;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      if (quoted[i] == '\\') {
        ++i;
        continue;
      }
      if (quoted[i] == '"') ++quotes;
    }
    EXPECT_EQ(quotes % 2, 0u) << size << ": " << command;
    EXPECT_FALSE(quoted.ends_with("\\\"") && !quoted.ends_with("\\\\\"")) << command;
    EXPECT_EQ(quoted.find("\xe2\x82\""), std::string::npos) << command;
  }
}

TEST(SystemRecordFormat, OtherFieldsHaveCapsOfTheirOwn) {
  StartFacts facts = someStart();
  facts.user = std::string(300, 'u');
  facts.sudo_user = std::string(300, 's');
  facts.container = std::string(3000, 'c');
  facts.endpoint = "tcp://" + std::string(3000, 'h');
  facts.exec_id = std::string(3000, 'e');
  facts.run_as = std::string(3000, 'a');
  const std::string line = formatStart(kHeader, facts);
  EXPECT_LE(line.size(), kMaxDatagramBytes);
  // The command is still there, whole.
  EXPECT_TRUE(line.ends_with(" command=\"ls\" \"-l\" \"/\"")) << line;
  EXPECT_NE(line.find("user=\"uuuu"), std::string::npos);
  EXPECT_NE(line.find("\"[truncated] uid=1000"), std::string::npos) << line;
}

TEST(SystemRecordFormat, EndLineSaysHowAndHowLong) {
  EndFacts facts;
  facts.status = 3;
  facts.why = "exited";
  facts.duration = 1204ms;
  EXPECT_EQ(formatEnd(kHeader, facts),
            std::string(kHeader) + "end status=3 why=exited duration_ms=1204");
  facts.status = 1;
  facts.why = "signal";
  facts.signo = 15;
  EXPECT_EQ(formatEnd("", facts), "end status=1 why=signal signal=15 duration_ms=1204");
  facts.signo = 0;
  facts.why = "start_failed";
  facts.error = "Error response from daemon: no\nsuch exec";
  EXPECT_EQ(formatEnd("", facts),
            "end status=1 why=start_failed duration_ms=1204 "
            "error=\"Error response from daemon: no\\nsuch exec\"");
  facts.error = std::string(5000, 'e');
  const std::string cut = formatEnd(kHeader, facts);
  EXPECT_LE(cut.size(), kMaxDatagramBytes);
  EXPECT_TRUE(cut.ends_with("ee\"[truncated]")) << cut;
}

// A datagram socket in a temporary directory, standing in for /dev/log.
class Listener {
 public:
  explicit Listener(const std::string& path, int buffer_bytes = 0)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (buffer_bytes > 0) {
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    }
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  }
  bool bound() const { return bound_; }

  // The datagrams waiting, without waiting for more.
  std::vector<std::string> take() {
    std::vector<std::string> got;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      got.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  UniqueFd fd_;
  bool bound_ = false;
};

TEST(SystemLogSender, SendsOneDatagramPerLine) {
  TempDir dir;
  Listener listener(dir / "log");
  ASSERT_TRUE(listener.bound());
  SystemLogSender sender(dir / "log");
  ASSERT_TRUE(sender.send("<85>one").ok());
  ASSERT_TRUE(sender.send("<85>two").ok());
  EXPECT_EQ(listener.take(), (std::vector<std::string>{"<85>one", "<85>two"}));
}

TEST(SystemLogSender, FailsAtOnceWhereNoLogListens) {
  TempDir dir;
  {
    SystemLogSender sender(dir / "absent");
    Status sent = sender.send("<85>x");
    ASSERT_FALSE(sent.ok());
    EXPECT_NE(sent.error().text().find("no such file"), std::string::npos) << sent.error().text();
    EXPECT_EQ(sent.error().kind(), ErrorKind::unreachable);
  }
  {
    // A socket left behind by a log that has gone.
    { Listener gone(dir / "gone"); }
    SystemLogSender sender(dir / "gone");
    Status sent = sender.send("<85>x");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), ErrorKind::unreachable) << sent.error().text();
  }
  SystemLogSender too_long(std::string(200, 'p'));
  EXPECT_FALSE(too_long.send("<85>x").ok());
}

TEST(SystemLogSender, NeverWaitsForALogThatDoesNotRead) {
  TempDir dir;
  Listener stalled(dir / "log", 1);
  ASSERT_TRUE(stalled.bound());
  SystemLogSender sender(dir / "log");
  const std::string datagram(900, 'x');
  const auto began = std::chrono::steady_clock::now();
  bool refused = false;
  for (int i = 0; i < 10000 && !refused; ++i) refused = !sender.send(datagram).ok();
  EXPECT_TRUE(refused) << "a full queue refuses the datagram";
  EXPECT_NE(sender.send(datagram).error().kind(), ErrorKind::unreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

TEST(RunRecord, WritesTheStartThenOneEnd) {
  TempDir dir;
  Listener listener(dir / "log");
  ASSERT_TRUE(listener.bound());
  RunRecord record(someStart(), SystemLogSender(dir / "log"));
  EndFacts end;
  end.why = "exited";
  // No end before a start: the run never got as far as its command.
  EXPECT_TRUE(record.writeEnd(end).ok());
  EXPECT_TRUE(listener.take().empty());
  EXPECT_FALSE(record.started());

  ASSERT_TRUE(record.writeStart().ok());
  EXPECT_TRUE(record.started());
  ASSERT_TRUE(record.writeEnd(end).ok());
  EXPECT_TRUE(record.writeEnd(end).ok());
  const std::vector<std::string> got = listener.take();
  ASSERT_EQ(got.size(), 2u);
  const std::string pid = "vornex[" + std::to_string(::getpid()) + "]: ";
  EXPECT_TRUE(got[0].starts_with("<85>")) << got[0];
  EXPECT_NE(got[0].find(pid + "start user=\"alice\""), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(pid + "end status=0 why=exited duration_ms="), std::string::npos) << got[1];
}

}  // namespace
}  // namespace vornex::record
