/*
 * Tests the helper protocol. It checks the exact wire bytes of both records, and how decoding
 * treats unknown keys and wrong shapes. It feeds valueReader streams split at every point or cut
 * into 4096-byte pieces, and counts how often it decodes. It also runs call against a missing
 * socket file, a listener that never answers, and a full listen queue.
 */
#include "helper/protocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/oserror.h"
#include "helper/testsupport_test.h"

namespace calvimere::helper {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(WireTest, RecordsAreCompactInDeclaredOrderWithHTMLSafeEscapes) {
  struct Case {
    std::string got;
    std::string want;
  };
  response full;
  full.OK = true;
  full.Error = "e";
  full.Status = "started";
  full.Version = "1.0.0-1";
  full.Log = "l";
  response failed;
  failed.Error = "unknown request \"Start\"";
  const Case cases[] = {
      {writeRequest({"status", ""}), "{\"op\":\"status\"}\n"},
      {writeRequest({"start", "{\"a\":\"<b>&\"}"}),
       "{\"op\":\"start\",\"config\":\"{\\\"a\\\":\\\"\\u003cb\\u003e\\u0026\\\"}\"}\n"},
      {writeRequest({"x\xff\xe2\x80\xa8\xe2\x80\xa9", ""}), "{\"op\":\"x\\ufffd\\u2028\\u2029\"}\n"},
      {writeRequest({"", ""}), "{\"op\":\"\"}\n"},
      {writeResponse(full), "{\"ok\":true,\"error\":\"e\",\"status\":\"started\",\"version\":\"1.0.0-1\",\"log\":\"l\"}\n"},
      {writeResponse(failed), "{\"ok\":false,\"error\":\"unknown request \\\"Start\\\"\"}\n"},
      {writeResponse({}), "{\"ok\":false}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WireTest, DecodingIgnoresUnknownKeysAndRefusesOtherShapes) {
  // Dereferences the parse result unchecked, so every text passed in must be valid JSON.
  auto parse = [](std::string_view text) { return std::move(base::json::Parse(text)->value()); };

  auto empty = decodeRequest(parse("null"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Op, "");
  auto req = decodeRequest(parse(R"({"x":[1,{}],"config":"c","op":"start","op2":1})"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Op, "start");
  EXPECT_EQ(req->Config, "c");
  // A null member counts as missing, not as a wrong type: Op stays empty.
  auto nullField = decodeRequest(parse(R"({"op":null})"));
  ASSERT_TRUE(nullField);
  EXPECT_EQ(nullField->Op, "");
  // Refused inputs are a non-text "op", an object "config", and every top-level value other than
  // an object or null.
  for (const char* bad : {R"({"op":5})", R"({"op":"start","config":{}})", "[]", "\"status\"", "true", "1"}) {
    EXPECT_FALSE(decodeRequest(parse(bad))) << bad;
  }

  auto resp = decodeResponse(parse(R"({"ok":true,"status":"started","version":"v","extra":"x"})"));
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->OK);
  EXPECT_EQ(resp->Status, "started");
  EXPECT_EQ(resp->Version, "v");
  EXPECT_EQ(resp->Log, "");
  EXPECT_FALSE(decodeResponse(parse(R"({"ok":"yes"})")));
}

// What the reader makes of a whole stream: the value's compact text, or "error".
std::string readAll(std::string_view stream, std::size_t split) {
  valueReader r;
  // Feeds at most two parts split at `split`. An empty part is skipped, so a split at either end
  // feeds the stream in one call.
  for (std::string_view part : {stream.substr(0, split), stream.substr(split)}) {
    if (part.empty()) continue;
    // The first answer from Feed ends the read. A Feed error gives a bare "error"; only End's
    // errors carry their text, e.g. "" gives "error:EOF".
    if (auto got = r.Feed(part)) return *got ? base::json::Write(**got) : "error";
  }
  auto end = r.End();
  return end ? base::json::Write(*end) : "error:" + end.error().text();
}

TEST(ValueReaderTest, OneValueWhateverTheSplitAndBytesAfterItStayUnread) {
  struct Case {
    std::string stream;
    std::string want;
  };
  // Bytes after the value are never taken: "12x" gives 12 because x ends the number, and "nullx"
  // gives null. Values come back in compact form, so "-1.5e3]" is written as -1500.
  const Case cases[] = {
      {R"({"op":"status"})", R"({"op":"status"})"},
      {" \n\t{\"op\" : \"a}\\\"{[\"}", R"({"op":"a}\"{["})"},
      {R"({"op":"status"}{"op":"stop"}garbage)", R"({"op":"status"})"},
      {R"([[1,[2]],{"a":[]}] [)", R"([[1,[2]],{"a":[]}])"},
      {"null", "null"},
      {"null{", "null"},
      {R"("x\\")", R"("x\\")"},
      {"12", "12"},
      {"12x", "12"},
      {"-1.5e3]", "-1500"},
      {"nullx", "null"},
      {"true", "true"},
      {"tru", "error"},
      {"", "error:EOF"},
      {"  \n", "error:EOF"},
      {R"({"op":"sta)", "error:unexpected EOF"},
      {R"({"op":})", "error"},
      {"{\"op\"\x01}", "error"},
      {"]", "error"},
  };
  for (const auto& c : cases) {
    // Every split from 0 through the stream's size, both ends included.
    for (std::size_t split = 0; split <= c.stream.size(); ++split) {
      const std::string got = readAll(c.stream, split);
      // A bare "error" accepts any error text, because the same stream may fail in Feed or in End
      // depending on the split.
      if (c.want == "error") {
        EXPECT_THAT(got, ::testing::StartsWith("error")) << c.stream << " split " << split;
      } else {
        EXPECT_EQ(got, c.want) << c.stream << " split " << split;
      }
    }
  }
}

TEST(ValueReaderTest, BytesThatCanNeverBeAValueAreRefusedWithoutWaitingForMore) {
  // Each stream is refused by its first Feed. Feed answers at once (got is set), and the answer
  // holds an error, not a value.
  for (const std::string_view stream : {"]", ":", "\\", "{\"a\":1,\\", "[\"\\u12x", "\xEF{", " \xEF\xBB\xBF"}) {
    valueReader r;
    const auto got = r.Feed(stream);
    ASSERT_TRUE(got) << stream;
    EXPECT_FALSE(*got) << stream;
  }
}

TEST(ValueReaderTest, LargeValueInManySmallPieces) {
  // A 3 MiB config in 4096-byte pieces. The loop stops at the first answer, and the decoded config
  // must match byte for byte.
  const std::string config(3 << 20, 'x');
  const std::string wire = writeRequest({"start", config});
  valueReader r;
  std::optional<base::Result<base::json::Tree>> got;
  for (std::size_t i = 0; i < wire.size() && !got; i += 4096) got = r.Feed(std::string_view(wire).substr(i, 4096));
  ASSERT_TRUE(got && *got);
  auto req = decodeRequest(**got);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Config, config);
}

// A number that ends the stream is decoded once, in End, since Feed cannot know it is whole. A
// blank after it lets Feed decode once. The cut-short object and list are never decoded: End
// refuses them without trying.
TEST(ValueReaderTest, EachValueIsDecodedOnceWhateverThePieces) {
  struct Case {
    std::string name;
    std::string stream;
    bool ended;  // the stream ends after the pieces
    int decodes;
  };
  const std::string digits = "0." + std::string(1 << 20, '7');
  const std::string text(4 << 20, 'x');
  const Case cases[] = {
      {"a long number", digits, true, 1},
      {"a long number and a blank", digits + " ", false, 1},
      {"a large string in an object", "{\"log\":\"" + text + "\"}", false, 1},
      {"an object cut short", "{\"log\":\"" + text, true, 0},
      {"a list cut short", "[" + digits + ",", true, 0},
  };
  for (const auto& c : cases) {
    valueReader r;
    std::optional<base::Result<base::json::Tree>> got;
    for (std::size_t i = 0; i < c.stream.size() && !got; i += 4096) {
      got = r.Feed(std::string_view(c.stream).substr(i, 4096));
    }
    // End still runs when the stream ended, so a decode it makes is counted.
    if (c.ended) {
      EXPECT_FALSE(got) << c.name;
      (void)r.End();
    } else {
      EXPECT_TRUE(got && *got) << c.name;
    }
    EXPECT_EQ(r.test().decodes, c.decodes) << c.name;
  }
}

// A raw listener that accepts and then does nothing for as long as the test lasts.
class SilentServer {
 public:
  explicit SilentServer(const std::string& path) {
    // A blocking listener with a queue of 16: connects succeed into its queue and nothing is ever
    // read back or answered.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~SilentServer() { ::close(fd_); }

 private:
  int fd_;
};

TEST(CallTest, FailuresNameTheSocket) {
  testing::TempDir dir;
  Options opts;
  opts.socketPath = dir.path + "/none.sock";
  auto r = call("status", "", 1s, opts);
  ASSERT_FALSE(r);
  // With no socket file the connect fails at once with ENOENT, named in the error as the dial of
  // the path.
  EXPECT_EQ(r.error().text(), "dial " + opts.socketPath + ": no such file or directory");
  EXPECT_TRUE(base::HasErrno(r.error(), ENOENT));

  opts.socketPath = dir.path + "/silent.sock";
  SilentServer silent(opts.socketPath);
  const auto begin = std::chrono::steady_clock::now();
  // The connect lands in the silent listener's queue and the small request fits the socket buffer,
  // so only the read waits. It ends at the 200 ms deadline, not earlier, because waitFd rounds up
  // and checks the clock again.
  r = call("status", "", 200ms, opts);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read " + opts.socketPath + ": i/o timeout");
  EXPECT_TRUE(r.error().Has(base::timedOut));
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
}

TEST(CallTest, OneDeadlineCoversTheWrite) {
  // Nobody reads: a request larger than the socket buffers cannot be written, and the deadline ends the wait.
  testing::TempDir dir;
  Options opts;
  opts.socketPath = dir.path + "/silent.sock";
  SilentServer silent(opts.socketPath);
  const auto begin = std::chrono::steady_clock::now();
  // The limit leaves room for building the 4 MiB request on a slow, sanitized build.
  auto r = call("start", std::string(4 << 20, 'x'), 2s, opts);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write " + opts.socketPath + ": i/o timeout");
  EXPECT_LT(took, 10s) << "the write gave up";
}

TEST(CallTest, ConnectWaitsForAFullQueueUpToItsLimit) {
  testing::TempDir dir;
  Options opts;
  opts.socketPath = dir.path + "/full.sock";
  opts.connectLimit = 300ms;
  // A backlog of 0 still queues one connection: fill it, then the next connect finds the queue full.
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, opts.socketPath.data(), opts.socketPath.size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  std::vector<int> queued;
  // Connects up to four non-blocking sockets and stops at the first refusal, so the queue ends
  // full however many the kernel lets wait.
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  const auto begin = std::chrono::steady_clock::now();
  // The connect meets EAGAIN and retries every 10 ms until connectLimit (300 ms). The 1 s limit
  // only starts once connected, so the dial timeout wins.
  auto r = call("status", "", 1s, opts);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dial " + opts.socketPath + ": i/o timeout");
  EXPECT_GE(took, 300ms);
  for (const int fd : queued) ::close(fd);
  ::close(lfd);
}

}  // namespace
}  // namespace calvimere::helper
