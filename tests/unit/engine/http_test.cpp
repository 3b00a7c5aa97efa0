// The response parser is fed bytes; these cases split answers at every
// offset, since a socket may deliver them in any pieces.
#include <gtest/gtest.h>

#include "src/engine/http.hpp"

namespace vornex::engine {
namespace {

// Feeds answer in two pieces split at split, as the exchange does: the
// unconsumed rest stays buffered and is offered again with the next piece.
struct Parsed {
  ResponseParser parser{ResponseParser::Mode::whole_answer};
  std::string unconsumed;
  std::optional<Error> fault;
};

void feedSplit(Parsed& parsed, std::string_view answer, std::size_t split, bool end_of_stream) {
  for (std::string_view piece : {answer.substr(0, split), answer.substr(split)}) {
    parsed.unconsumed += piece;
    while (!parsed.unconsumed.empty() && !parsed.parser.done()) {
      Result<std::size_t> consumed = parsed.parser.feed(parsed.unconsumed);
      if (!consumed) {
        parsed.fault = consumed.error();
        return;
      }
      parsed.unconsumed.erase(0, consumed.value());
      if (consumed.value() == 0) break;
    }
  }
  if (end_of_stream && !parsed.parser.done()) parsed.fault = parsed.parser.finish().maybe_error();
}

TEST(ResponseParserTest, WholeAnswersInAnyTwoPieces) {
  struct Case {
    std::string answer;
    bool end_of_stream;  // the body runs to the end of the stream
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello"},
      {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false, 201, "abcde"},
      {"HTTP/1.0 500 Oops\r\n\r\nuntil the end", true, 500, "until the end"},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
  };
  for (const Case& c : cases) {
    for (std::size_t split = 0; split <= c.answer.size(); ++split) {
      SCOPED_TRACE(c.answer + " split at " + std::to_string(split));
      Parsed parsed;
      feedSplit(parsed, c.answer, split, c.end_of_stream);
      ASSERT_FALSE(parsed.fault.has_value()) << parsed.fault->text();
      ASSERT_TRUE(parsed.parser.done());
      EXPECT_EQ(parsed.parser.head().status, c.status);
      EXPECT_EQ(parsed.parser.takeBody(), c.body);
    }
  }
}

TEST(ResponseParserTest, HeadOnlyLeavesTheBytesBehindTheHead) {
  const std::string head = "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n";
  const std::string answer = head + "\x01\x00\x00\x00\x00\x00\x00\x02hi";
  for (std::size_t split = 0; split <= answer.size(); ++split) {
    Parsed parsed;
    parsed.parser = ResponseParser(ResponseParser::Mode::head_only);
    feedSplit(parsed, answer, split, false);
    ASSERT_FALSE(parsed.fault.has_value());
    ASSERT_TRUE(parsed.parser.done()) << split;
    EXPECT_EQ(parsed.parser.head().status, 101u);
    EXPECT_EQ(parsed.parser.head().field("upgrade"), "tcp");
    EXPECT_EQ(parsed.unconsumed, answer.substr(head.size())) << split;
  }
}

TEST(ResponseParserTest, NonHttpBytesAreMalformedAndShown) {
  for (std::string answer :
       {std::string("\x15\x03\x01\x00\x02\x02\x16", 7), std::string("SSH-2.0-OpenSSH_9.2\r\n"),
        std::string("HTTP/1.1 abc OK\r\n\r\n")}) {
    Parsed parsed;
    feedSplit(parsed, answer, answer.size(), true);
    ASSERT_TRUE(parsed.fault.has_value()) << answer;
    EXPECT_EQ(parsed.fault->kind(), ErrorKind::malformed_answer);
  }
  Parsed tls_alert;
  feedSplit(tls_alert, std::string("\x15\x03\x01\x00\x02\x02\x16", 7), 3, true);
  EXPECT_EQ(tls_alert.fault->text(), R"(malformed HTTP response "\x15\x03\x01\x00\x02\x02\x16")");
}

// A successful answer's body is held whole, so the announced length decides
// what is reserved; a length beyond any real answer must end as a fault
// before anything is reserved, not abort the launcher.
TEST(ResponseParserTest, AnnouncedBodyTooLargeToHoldIsAFault) {
  for (const char* length : {"1073741825", "3566131579936950043", "9223372036854775807"}) {
    const std::string answer =
        std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length + "\r\n\r\n{}";
    for (std::size_t split : {std::size_t{0}, answer.size() - 2, answer.size()}) {
      SCOPED_TRACE(std::string(length) + " split at " + std::to_string(split));
      Parsed parsed;
      feedSplit(parsed, answer, split, true);
      ASSERT_TRUE(parsed.fault.has_value());
      EXPECT_EQ(parsed.fault->kind(), ErrorKind::generic);
      EXPECT_EQ(parsed.fault->text(), std::string("the answer's announced body of ") + length +
                                          " bytes is too large to hold");
    }
  }
}

// A body that announces no length (chunked, or running to the close) is held
// only up to the same cap: beyond it the answer is a fault, whatever the
// engine goes on sending.
TEST(ResponseParserTest, UnannouncedBodyBeyondTheCapIsAFault) {
  const std::string mebibyte(1 << 20, 'j');
  const std::string chunk = "100000\r\n" + mebibyte + "\r\n";
  struct Case {
    std::string head;
    std::string piece;
  };
  for (const Case& c : {Case{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk},
                        Case{"HTTP/1.0 200 OK\r\n\r\n", mebibyte}}) {
    SCOPED_TRACE(c.head);
    ResponseParser parser(ResponseParser::Mode::whole_answer);
    std::string unconsumed = c.head;
    std::optional<Error> fault;
    for (int piece = 0; piece < 80 && !fault; ++piece) {
      for (;;) {
        Result<std::size_t> consumed = parser.feed(unconsumed);
        if (!consumed) {
          fault = consumed.error();
          break;
        }
        unconsumed.erase(0, consumed.value());
        if (consumed.value() == 0 || unconsumed.empty()) break;
      }
      if (!fault) {
        EXPECT_LT(piece, 66) << "held beyond 64 MiB";
        unconsumed += c.piece;
      }
    }
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->kind(), ErrorKind::generic);
    EXPECT_EQ(fault->text(), "the answer's body of more than 67108864 bytes is too large to hold");
  }
}

TEST(RequestBytesTest, PostAlwaysCarriesItsLength) {
  HttpRequest post{"POST", "/v1.41/exec/e/resize?h=1&w=2", {{"Host", "docker"}}, ""};
  EXPECT_EQ(
      serializeRequest(post),
      "POST /v1.41/exec/e/resize?h=1&w=2 HTTP/1.1\r\nHost: docker\r\nContent-Length: 0\r\n\r\n");
  HttpRequest get{"GET", "/v1.41/info", {{"Host", "docker"}}, ""};
  EXPECT_EQ(serializeRequest(get), "GET /v1.41/info HTTP/1.1\r\nHost: docker\r\n\r\n");
}

}  // namespace
}  // namespace vornex::engine
