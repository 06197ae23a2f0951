// Service messages: the records a message check returns (`Message`) and keeps (`StoredMessage`), the inbox file
// "inbox.json" (one compact JSON array, null while it never held a message) and the merge of fetched messages into it.
//
//   std::vector<StoredMessage> inbox = decodeInbox(fileText);      // anything not as written reads as empty
//   MergeResult m = mergeInbox(inbox, fetched, readUpTo);          // m.fresh: not stored before and not read elsewhere
//   writeFileAtomic(path, encodeInbox(m.inbox));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace calvimere::core {

struct Message {
  std::int64_t ID = 0;         // "id": larger is newer
  std::string Title;           // "title"
  std::string Body;            // "body"
  std::int64_t CreatedAt = 0;  // "created_at": seconds since 1970

  friend bool operator==(const Message&, const Message&) = default;
};

struct StoredMessage {
  std::int64_t ID = 0;
  std::string Title;
  std::string Body;
  std::int64_t CreatedAt = 0;
  bool Read = false;  // "read"

  friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

base::json::Value toJSON(const Message& m);
base::json::Value toJSON(const StoredMessage& m);

// The most messages a merge keeps.
inline constexpr std::size_t inboxCap = 50;

// The file's text: compact, keys in declared order; an empty inbox is "null".
std::string encodeInbox(const std::vector<StoredMessage>& inbox);
// The inbox of a file's text with the typed rules; null, an empty array and any text that is not an array of
// well-formed messages read as an empty inbox.
std::vector<StoredMessage> decodeInbox(std::string_view text);
// The same for one decoded document.
std::vector<StoredMessage> inboxOf(const base::json::Value& doc);

struct MergeResult {
  std::vector<StoredMessage> inbox;  // the new inbox, newest first ahead of the old one, cut to inboxCap
  std::vector<Message> fresh;        // fetched, not stored before and above readUpTo, in the answer's order
};

// Marks stored messages up to `readUpTo` read, adds the fetched ones not stored yet (sorted by number, highest
// first) ahead of the stored list, and cuts the result to inboxCap.
MergeResult mergeInbox(std::vector<StoredMessage> stored, const std::vector<Message>& fetched, std::int64_t readUpTo);

}  // namespace calvimere::core
