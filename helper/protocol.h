// The helper socket protocol: one JSON request and one JSON response per connection, each a compact object in declared
// key order with HTML-safe escapes and one newline after it. `call` is the desktop side of one exchange.
//
//   auto r = helper::call("status", "", std::chrono::seconds(5), opts);
//   if (r) use(r->Status);
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/result.h"
#include "engine/engine.h"
#include "helper/options.h"

namespace calvimere::helper {

// An operation name is kept to its first `maxOpBytes` bytes at most (cut where no character is split): no operation is
// that long, so a longer name is unknown whatever follows, and its answer quotes that beginning.
inline constexpr std::size_t maxOpBytes = 64;
std::string_view opBeginning(std::string_view op);
// opBeginning looks at no byte past these (the one after the longest beginning tells whether a character goes on), so
// a reader of a longer name may keep only them.
inline constexpr std::size_t opBytesRead = maxOpBytes + 1;

// What the desktop program asks: "op" always, "config" only when not empty.
struct request {
  std::string Op;
  std::string Config;
};

// What the helper answers: "ok" always, the other keys only when not empty.
struct response {
  bool OK = false;
  std::string Error;
  engine::Status Status;
  std::string Version;
  std::string Log;
};

// The wire bytes of each record, newline included.
std::string writeRequest(const request& r);
std::string writeResponse(const response& r);

// Reads a decoded value into a record: unknown keys are ignored, missing ones stay empty, a top-level null is an empty
// record, and a value of another shape is an error. A request's "op" is kept to its beginning (opBeginning).
base::Result<request> decodeRequest(const base::json::Value& v);
base::Result<response> decodeResponse(const base::json::Value& v);

// Cuts one JSON value off the front of a byte stream without waiting for its end (the client's side of an answer). The
// JSON scanner tells when the value may be whole, so the decoder runs once per value rather than once per read (a large
// value, or a long number, would otherwise be decoded again after every read).
class valueReader {
 public:
  // Adds bytes as they arrive; answers the value once it is whole, an error once the bytes can never be one, and
  // none while more bytes are needed. Bytes after the value are left unread.
  std::optional<base::Result<base::json::Tree>> Feed(std::string_view bytes);
  // The stream ended: the value the bytes so far hold, or an error ("EOF" when nothing came).
  base::Result<base::json::Tree> End();
  // Seams for tests only.
  struct TestCounts {
    int decodes = 0;  // how many times the decoder ran: once per value, whatever the pieces
  };
  const TestCounts& test() const { return test_; }

 private:
  bool scan();
  std::optional<base::Result<base::json::Tree>> tryDecode();

  std::string buf_;
  std::size_t scanned_ = 0;
  base::json::Scanner scanner_;
  bool mayBeWhole_ = false;
  TestCounts test_;
};

// Reads one JSON value from a socket, `chunk.size()` bytes at most per read; `deadline` bounds the wait (none: wait as
// long as it takes; a deadline needs a non-blocking socket). `name` is the path named in error texts.
base::Result<base::json::Tree> readValue(int fd, std::span<char> chunk,
                                          std::optional<std::chrono::steady_clock::time_point> deadline,
                                          std::string_view name);
// Writes all of `data` without raising SIGPIPE; `deadline` as above.
base::Result<void> writeAll(int fd, std::string_view data,
                            std::optional<std::chrono::steady_clock::time_point> deadline, std::string_view name);

// One exchange with the helper: connect to `opts.socketPath` within `opts.connectLimit`, then write the request and
// read the response before one deadline `limit` from then. "ok" is not looked at.
base::Result<response> call(std::string_view op, std::string_view config, Duration limit, const Options& opts = {});

}  // namespace calvimere::helper
