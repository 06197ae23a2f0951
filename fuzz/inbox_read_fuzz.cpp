// The inbox reader takes whatever "inbox.json" holds: it must never crash, and whatever it accepts must survive a
// write and a read unchanged (a merge then rewrites it from what was read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/state/inbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace calvimere::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<StoredMessage> inbox = decodeInbox(text);
  if (decodeInbox(encodeInbox(inbox)) != inbox) std::abort();
  // A merge with what was read never holds more than the cap.
  const std::vector<Message> fetched = {{.ID = 1, .Title = "", .Body = "", .CreatedAt = 0}};
  const MergeResult merged = mergeInbox(inbox, fetched, static_cast<std::int64_t>(size % 3));
  if (merged.inbox.size() > inboxCap) std::abort();
  return 0;
}
