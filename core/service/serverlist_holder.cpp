#include "core/service/serverlist_holder.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <set>
#include <thread>

#include <openssl/sha.h>

#include "base/files.h"
#include "base/path.h"
#include "base/tasks.h"
#include "core/service/account_client.h"
#include "core/http/http_client.h"
#include "core/state/store.h"

namespace calvimere::core {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t maxEnvelope = 1024 * 1024;
constexpr std::size_t queueRoom = 16;
constexpr const char* fileName = "server-list.json";

// Received envelope texts, handed from the fetch tasks to the refresh; closed once the last fetch has ended.
class textQueue {
 public:
  explicit textQueue(int producers) : producers_(producers) {}

  void put(std::string text) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return items_.size() < queueRoom; });
    items_.push_back(std::move(text));
    ready_.notify_one();
  }
  // A fetch task has ended.
  void done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--producers_ == 0) ready_.notify_all();
  }
  // The next text; none once every fetch has ended and the queue is empty.
  std::optional<std::string> take() {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [&] { return !items_.empty() || producers_ == 0; });
    if (items_.empty()) return std::nullopt;
    std::string t = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return t;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::string> items_;
  int producers_;
};

// Hands a 200 answer's body (at most 1 MiB, a longer one cut) to the queue; anything else contributes nothing.
void deliver(base::Result<HTTPResponse> r, textQueue& q) {
  if (!r) return;
  if (r->status != 200) {
    r->body->Close();
    return;
  }
  BodyRead got = ReadUpTo(*r->body, maxEnvelope);
  r->body->Close();
  if (got.error) return;
  q.put(std::move(got.data));
}

std::string digestOf(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

}  // namespace

std::vector<std::string> defaultBuiltinLinks() {
  return std::vector<std::string>(build::builtinLinks.begin(), build::builtinLinks.end());
}

std::vector<std::string> defaultBuiltinMirrors() {
  return std::vector<std::string>(build::builtinMirrors.begin(), build::builtinMirrors.end());
}

std::string defaultWebAPIURL() { return "https://" + std::string(build::webAPIHost) + "/api/vpn/servers"; }

serverList::serverList(std::string dir, serverListOptions options)
    : dir_(std::move(dir)),
      options_(std::move(options)),
      keys_(options_.publicKey, options_.listKey),
      current_(std::make_shared<const ServerListData>()),
      grouped_(std::make_shared<const std::vector<OwnServer>>()) {}

std::unique_ptr<serverList> newServerList(std::string dir, serverListOptions options) {
  std::unique_ptr<serverList> l(new serverList(std::move(dir), std::move(options)));
  ServerListData builtin;
  builtin.Links = l->options_.builtinLinks;
  l->set(std::move(builtin));
  l->loadCopy();
  return l;
}

bool serverList::loadCopy() {
  auto text = readDataFile(base::JoinPath({dir_, fileName}));
  copyUnread_ = !text;
  if (!text || !*text) return false;
  ServerListOpening stored = OpenServerListCopy(**text, keys_);
  // Only damage lets a fetched list replace the copy; a copy that could not be opened (the keys, memory) is kept.
  copyUnread_ = !stored.list && !stored.damaged;
  if (!stored.list || stored.list->Version <= Current()->Version) return false;
  set(std::move(*stored.list));
  return true;
}

Clock::time_point serverList::now() const { return options_.now ? options_.now() : Clock::now(); }

void serverList::set(ServerListData list) {
  auto installed = std::make_shared<const ServerListData>(std::move(list));
  std::unique_lock<std::shared_mutex> lock(mu_);
  grouped_ = std::make_shared<const std::vector<OwnServer>>(GroupLinks(installed->Links));
  current_ = std::move(installed);
}

std::shared_ptr<const ServerListData> serverList::Current() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return current_;
}

std::shared_ptr<const std::vector<OwnServer>> serverList::Servers() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return grouped_;
}

bool serverList::Refresh(const base::Context& ctx, accountClient& account, bool force) {
  std::lock_guard<std::mutex> refreshing(refreshMu_);
  auto started = now();
  auto minInterval = force ? options_.forcedInterval : options_.interval;
  if (lastAttempt_ && started - *lastAttempt_ < minInterval) return false;
  lastAttempt_ = started;

  base::Context limited = ctx.WithTimeout(options_.refreshLimit);
  struct endsHere {
    base::Context c;
    ~endsHere() { c.Cancel(); }
  } guard{limited};

  std::vector<endpoint> endpoints = account.endpoints();
  std::vector<std::string> mirrors = options_.builtinMirrors;
  const std::shared_ptr<const ServerListData> current = Current();
  if (const auto& listed = current->Config.Mirrors) mirrors.insert(mirrors.end(), listed->begin(), listed->end());

  HTTPClientOptions plainOptions;
  plainOptions.caFile = options_.caFile;
  plainOptions.requestTimeout = options_.fetchLimit;
  plainOptions.followRedirects = true;
  plainOptions.environmentProxy = true;
  auto plain = std::make_shared<HTTPClient>(plainOptions);

  textQueue queue(static_cast<int>(endpoints.size() + mirrors.size() + 1));
  // A source whose task cannot start contributes nothing, as a failed fetch.
  base::Tasks tasks;
  auto start = [&](std::function<void()> fetch) {
    if (!tasks.Start(std::move(fetch))) queue.done();
  };
  for (const endpoint& ep : endpoints) {
    start([&, ep] {
      deliver(account.doAt(limited, ep.baseURL, ep.pin, "GET", "/api/servers", "", std::nullopt), queue);
      queue.done();
    });
  }
  for (const std::string& address : mirrors) {
    start([&, address] {
      HTTPRequest req;
      req.url = address;
      deliver(plain->Do(limited, req), queue);
      queue.done();
    });
  }
  start([&] {
    HTTPRequest req;
    req.url = options_.webAPIURL;
    req.headers = {{"Authorization", "Bearer " + options_.webAPIToken}, {"Cache-Control", "no-cache"}};
    deliver(plain->Do(limited, req), queue);
    queue.done();
  });

  std::optional<ServerListData> best;
  std::string bestText;
  // Most sources serve the same envelope: a text seen before gives the same outcome, so it is opened once.
  std::set<std::string> seen;
  while (auto text = queue.take()) {
    if (!seen.insert(digestOf(*text)).second) continue;
    auto list = OpenServerList(*text, keys_);
    if (!list) continue;
    if (best && list->Version <= best->Version) continue;
    best = std::move(list);
    bestText = std::move(*text);
  }
  tasks.Wait();

  const bool fromCopy = copyUnread_ && loadCopy();
  if (!best || Current()->Version >= best->Version) {
    if (fromCopy && onChange_) onChange_();
    return fromCopy;
  }
  // The new list is in force all the same when it cannot be stored, or when the copy it would replace is unread.
  if (!copyUnread_) (void)writeFileAtomic(base::JoinPath({dir_, fileName}), bestText);
  set(std::move(*best));
  if (onChange_) onChange_();
  return true;
}

}  // namespace calvimere::core
