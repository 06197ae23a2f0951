// The server's side of reading a request: one pass over the bytes as they arrive, with the JSON library judging and
// decoding them (after the repair every JSON reader applies), keeping none of them but the beginning of "op" and the
// text of "config", so that a request of any shape costs about the size of its configuration, once.
//
//   std::unique_ptr<char[]> chunk(new char[readBufferSize]);
//   auto req = helper::readRequest([fd](std::span<char> b) { return ::read(fd, b.data(), b.size()); },
//                                  {chunk.get(), readBufferSize});
//   if (!req) close without answering;
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>

#include "base/result.h"
#include "helper/protocol.h"

namespace calvimere::helper {

// Fills the span with the next bytes of the stream as read(2) does: how many, 0 at its end, -1 with errno set.
using readFunc = std::function<ssize_t(std::span<char>)>;

// Reads one JSON value from the front of a stream into a request, with the meaning `decodeRequest` gives a decoded
// value (a byte-order mark at the very start is taken as a whole decoding takes it). The stream is refused as soon as
// it shows that it holds no request: a first byte other than white space, "{" or "n" (a top-level null, which is an
// empty request), bytes that are not JSON, or its end before the value is whole. Bytes after the value are left unread, except for those that came in the same read. Throws std::bad_alloc
// when the texts it keeps find no memory.
base::Result<request> readRequest(const readFunc& read, std::span<char> chunk);

}  // namespace calvimere::helper
