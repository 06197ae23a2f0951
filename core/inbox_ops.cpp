// Inbox operations of Core: the inbox file under inboxMu, the read report and the message check under msgMu.
#include <unistd.h>

#include "base/path.h"
#include "core/core.h"
#include "base/files.h"

namespace calvimere::core {

std::string Core::inboxPath() const { return base::JoinPath({env_.DataDir, "inbox.json"}); }

base::Result<std::vector<StoredMessage>> Core::readInbox() {
  auto doc = readDataJSON(inboxPath());
  if (!doc) return doc.error();
  if (!*doc) return std::vector<StoredMessage>();
  return inboxOf(**doc);
}

base::Result<void> Core::updateInbox(
    const std::function<std::vector<StoredMessage>(std::vector<StoredMessage>)>& change) {
  std::lock_guard lk(inboxMu_);
  auto inbox = readInbox();
  if (!inbox) return inbox.error();
  return writeFileAtomic(inboxPath(), encodeInbox(change(std::move(*inbox))));
}

void Core::clearInbox() {
  std::lock_guard lk(inboxMu_);
  ::unlink(inboxPath().c_str());
}

std::vector<StoredMessage> Core::Inbox() {
  std::lock_guard lk(inboxMu_);
  auto inbox = readInbox();
  return inbox ? std::move(*inbox) : std::vector<StoredMessage>();
}

void Core::MarkAllRead() {
  // The read report needs the login: without settings to be had nothing is marked, so nothing goes unreported.
  auto stored = RecentState();
  if (!stored) return;
  const std::string token = stored->Token;
  std::int64_t highest = 0;
  // An inbox that could not be read stays as it is, and nothing is reported read.
  if (!updateInbox([&](std::vector<StoredMessage> inbox) {
        for (StoredMessage& m : inbox) {
          m.Read = true;
          highest = std::max(highest, m.ID);
        }
        return inbox;
      })) {
    return;
  }
  if (highest == 0 || token.empty()) return;
  spawn(options_.readReportLimit, [this, token, highest](const base::Context& ctx) {
    base::json::Value body = base::json::Value::object();
    body["id"] = highest;
    (void)account_->request(ctx, "POST", "/api/messages/read", token, body);
  });
}

base::Result<std::vector<Message>> Core::CheckMessages(const base::Context& ctx) {
  std::lock_guard check(msgMu_);
  (void)list_->Refresh(ctx, *account_, false);
  auto read = store_.Read();
  if (!read) return read.error();
  const core::State& s = *read;
  if (s.Token.empty()) return std::vector<Message>();
  auto answer =
      account_->request(ctx, "GET", "/api/messages?after=" + std::to_string(s.LastMessageID), s.Token, std::nullopt);
  if (!answer) return answer.error();

  std::vector<Message> fetched;
  for (const Answer& m : answer->Objects("messages")) {
    fetched.push_back(
        {.ID = m.Int("id"), .Title = m.Text("title"), .Body = m.Text("body"), .CreatedAt = m.Int("created_at")});
  }
  const std::int64_t latest = answer->Int("latest_id");
  const std::int64_t readUpTo = answer->Int("read_id");

  std::vector<Message> fresh;
  if (!fetched.empty() || readUpTo > 0) {
    auto written = updateInbox([&](std::vector<StoredMessage> stored) {
      MergeResult merged = mergeInbox(std::move(stored), fetched, readUpTo);
      fresh = std::move(merged.fresh);
      return std::move(merged.inbox);
    });
    // The stored number moves on only past messages the inbox holds; otherwise the next check fetches them again.
    if (!written) return written.error();
  }

  const std::int64_t newLast = std::max(s.LastMessageID, latest);
  if (newLast != s.LastMessageID) {
    // Tested inside the update: a log-out or another login meanwhile never receives this login's number.
    (void)store_.Update([&](core::State& st) {
      if (st.Token == s.Token && st.LastMessageID < newLast) st.LastMessageID = newLast;
    });
  }
  return fresh;
}

}  // namespace calvimere::core
