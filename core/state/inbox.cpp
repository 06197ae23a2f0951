/*
 * Writes and reads the inbox file text and merges fetched messages into the stored list. Both
 * message kinds share one writer for their common keys. The list is written as a JSON array, or
 * "null" when empty, and is decoded all or nothing.
 */
#include "core/state/inbox.h"

#include <algorithm>
#include <set>

namespace calvimere::core {

namespace json = base::json;

namespace {

// Shared by both toJSON overloads so that the four common keys keep one order.
void fill(json::Value& v, std::int64_t id, const std::string& title, const std::string& body, std::int64_t created) {
  v["id"] = id;
  v["title"] = title;
  v["body"] = body;
  v["created_at"] = created;
}

}  // namespace

json::Value toJSON(const Message& m) {
  json::Value v = json::Value::object();
  fill(v, m.ID, m.Title, m.Body, m.CreatedAt);
  return v;
}

json::Value toJSON(const StoredMessage& m) {
  json::Value v = json::Value::object();
  fill(v, m.ID, m.Title, m.Body, m.CreatedAt);
  v["read"] = m.Read;
  return v;
}

std::string encodeInbox(const std::vector<StoredMessage>& inbox) {
  // An empty inbox is written as "null", which decodeInbox reads back as empty.
  if (inbox.empty()) return "null";
  json::Value arr = json::Value::array();
  for (const StoredMessage& m : inbox) arr.push_back(toJSON(m));
  return json::Write(arr);
}

std::vector<StoredMessage> decodeInbox(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return {};
  return inboxOf(*doc);
}

std::vector<StoredMessage> inboxOf(const json::Value& doc) {
  if (!doc.is_array()) return {};
  std::vector<StoredMessage> out;
  out.reserve(doc.size());
  for (const json::Value& item : doc) {
    StoredMessage m;
    json::Fields f(item);
    f.Int("id", m.ID).Text("title", m.Title).Text("body", m.Body).Int("created_at", m.CreatedAt).Bool("read", m.Read);
    // One malformed entry discards the whole inbox, not just that entry.
    if (!f.ok()) return {};
    out.push_back(std::move(m));
  }
  return out;
}

MergeResult mergeInbox(std::vector<StoredMessage> stored, const std::vector<Message>& fetched,
                       std::int64_t readUpTo) {
  // Only stored IDs are collected, so a repeated ID within `fetched` is added each time it
  // appears.
  std::set<std::int64_t> known;
  for (StoredMessage& m : stored) {
    known.insert(m.ID);
    if (m.ID <= readUpTo) m.Read = true;
  }
  MergeResult r;
  std::vector<StoredMessage> added;
  for (const Message& m : fetched) {
    if (known.contains(m.ID)) continue;
    if (m.ID > readUpTo) r.fresh.push_back(m);
    added.push_back({.ID = m.ID, .Title = m.Title, .Body = m.Body, .CreatedAt = m.CreatedAt, .Read = m.ID <= readUpTo});
  }
  // The sort is stable, so equal IDs keep their fetched order. The added messages then go ahead of
  // all stored ones, highest ID first.
  std::stable_sort(added.begin(), added.end(), [](const StoredMessage& a, const StoredMessage& b) { return a.ID > b.ID; });
  r.inbox = std::move(added);
  for (StoredMessage& m : stored) {
    // Stored messages are appended only while room is left. With 5 added and 48 stored, all 5 stay
    // with the first 45 stored.
    if (r.inbox.size() >= inboxCap) break;
    r.inbox.push_back(std::move(m));
  }
  // This only trims when the added messages alone exceed the cap.
  if (r.inbox.size() > inboxCap) r.inbox.resize(inboxCap);
  return r;
}

}  // namespace calvimere::core
