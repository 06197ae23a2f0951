#include "core/releases.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/service/account_request.h"
#include "core/core.h"

namespace calvimere::core {

namespace {

// One read of a download. Reads fill blocks of four, so the writing thread wakes once per block rather than once per
// read; a few blocks in turn absorb bursts of the transfer (together 1 MiB).
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kBlock = 4 * kChunk;
constexpr std::size_t kBlocks = 4;

struct freeMD {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

base::Error damaged() { return base::Error::New("the download was damaged, try again"); }

// A block of consecutive reads.
struct block {
  std::vector<char> data = std::vector<char>(kBlock);
  std::size_t fill = 0;
  std::vector<std::size_t> reads;  // the size of each read it holds, for its progress call
};

// Writes and digests filled blocks in order on a second thread while the caller reads into the free ones, so the
// digest and the disk do not hold up the transfer. `received` runs in the caller's thread, once per read, after the
// read's block has been written and digested.
class blockWriter {
 public:
  blockWriter(int fd, const std::string& path, EVP_MD_CTX* md, const std::function<void(std::size_t)>& received)
      : fd_(fd), path_(path), md_(md), received_(received), blocks_(kBlocks) {
    for (block& b : blocks_) free_.push_back(&b);
    // No thread or memory to spare: each block is written as it is submitted, in the caller's thread.
    if (auto t = base::StartThread([this] { run(); })) worker_ = std::move(*t);
  }
  ~blockWriter() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  blockWriter(const blockWriter&) = delete;
  blockWriter& operator=(const blockWriter&) = delete;

  // An empty block, once one is free; the blocks written meanwhile are settled first.
  base::Result<block*> next() {
    for (;;) {
      std::deque<block*> finished;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return error_ || !free_.empty() || !written_.empty(); });
        if (error_) return *error_;
        finished.swap(written_);
        if (finished.empty()) {
          block* b = free_.front();
          free_.pop_front();
          return b;
        }
      }
      settle(finished);
    }
  }

  void submit(block* b) {
    if (!worker_.joinable()) {
      finish(b, write(b));
      return;
    }
    std::lock_guard lk(mu_);
    queued_.push_back(b);
    cv_.notify_all();
  }

  // Waits until every submitted block is written and settled; the first write failure, if any.
  base::Result<void> drain() {
    for (;;) {
      std::deque<block*> finished;
      bool idle = false;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return error_ || !written_.empty() || (queued_.empty() && !busy_); });
        if (error_) return *error_;
        finished.swap(written_);
        idle = queued_.empty() && !busy_;
      }
      settle(finished);
      if (idle) return base::Ok();
    }
  }

 private:
  void settle(std::deque<block*>& finished) {
    for (block* b : finished) {
      for (std::size_t r : b->reads) received_(r);
      b->fill = 0;
      b->reads.clear();
    }
    std::lock_guard lk(mu_);
    free_.insert(free_.end(), finished.begin(), finished.end());
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || (!queued_.empty() && !error_); });
      if (stop_) return;
      block* b = queued_.front();
      queued_.pop_front();
      busy_ = true;
      lk.unlock();
      auto w = write(b);
      lk.lock();
      busy_ = false;
      recordLocked(b, std::move(w));
    }
  }

  base::Result<void> write(block* b) {
    auto w = base::WriteAll(fd_, std::string_view(b->data.data(), b->fill), path_);
    if (!w) return w.error().Marked(downloadNotWritten);
    EVP_DigestUpdate(md_, b->data.data(), b->fill);
    return w;
  }
  void finish(block* b, base::Result<void> w) {
    std::lock_guard lk(mu_);
    recordLocked(b, std::move(w));
  }
  void recordLocked(block* b, base::Result<void> w) {
    if (w) {
      written_.push_back(b);
    } else {
      error_ = w.error();
    }
    cv_.notify_all();
  }

  const int fd_;
  const std::string& path_;
  EVP_MD_CTX* const md_;
  const std::function<void(std::size_t)>& received_;
  std::vector<block> blocks_;
  std::mutex mu_;  // guards the lists, busy_, stop_ and error_
  std::condition_variable cv_;
  std::deque<block*> free_, queued_, written_;
  bool busy_ = false;
  bool stop_ = false;
  std::optional<base::Error> error_;
  std::thread worker_;
};

// Reads the body into blocks and streams them through the writer; the first read or write failure ends it, and so
// does the read that brings the first byte past `size` (none of that read is written).
base::Result<void> streamInto(HTTPBody& body, int fd, const std::string& path, EVP_MD_CTX* md, std::uint64_t size,
                              const std::function<void(std::size_t)>& received) {
  blockWriter writer(fd, path, md, received);
  auto cur = writer.next();
  if (!cur) return cur.error();
  block* b = *cur;
  std::uint64_t total = 0;
  for (;;) {
    auto n = body.Read(b->data.data() + b->fill, kChunk);
    if (!n) {
      if (auto d = writer.drain(); !d) return d;
      return n.error();
    }
    if (*n == 0) {
      if (b->fill > 0) writer.submit(b);
      return writer.drain();
    }
    total += *n;
    if (total > size) {
      if (b->fill > 0) writer.submit(b);
      if (auto d = writer.drain(); !d) return d;
      return damaged();
    }
    b->fill += *n;
    b->reads.push_back(*n);
    if (b->fill + kChunk > kBlock) {
      writer.submit(b);
      auto next = writer.next();
      if (!next) return next.error();
      b = *next;
    }
  }
}

}  // namespace

base::json::Value toJSON(const AppRelease& r) {
  base::json::Value v = base::json::Value::object();
  v["version_code"] = r.VersionCode;
  v["version_name"] = r.VersionName;
  v["notes"] = r.Notes;
  v["sha256"] = r.SHA256;
  v["size"] = r.Size;
  v["platform"] = r.Platform;
  return v;
}

std::string UpdatePlatform(std::string_view os) {
  if (os == "windows") return "windows";
  if (os == "darwin") return "mac";
  if (os == "linux") return "linux-x64";
  return "";
}

std::optional<AppRelease> acceptRelease(const Answer& a, std::string_view platform, std::int64_t versionCode) {
  // Made in place and answered by one return: a checked release moved into the answer led g++ 12 to warn about the
  // short-string copy of a digest it knew to be 64 long.
  std::optional<AppRelease> r = AppRelease{
      .VersionCode = a.Int("version_code"), .VersionName = a.Text("version_name"), .Notes = a.Text("notes"),
      .SHA256 = base::ToLower(a.Text("sha256")), .Size = a.Int("size"), .Platform = a.Text("platform")};
  if (r->Platform != platform || r->VersionCode <= versionCode || r->SHA256.size() != 64 || r->Size <= 0) r.reset();
  return r;
}

std::string Core::updatePlatform() const {
  std::string p = UpdatePlatform(env_.Platform);
  if (p == "linux-x64" && env_.AppImage) p = "linux-appimage";
  return p;
}

base::Result<std::optional<AppRelease>> Core::LatestApp(const base::Context& ctx) {
  // Settings that could not be read are a failed check, not one that found no release: the offer stays.
  auto stored = store_.Read();
  if (!stored) return stored.error();
  const core::State& s = *stored;
  if (s.Token.empty()) return std::optional<AppRelease>();
  const std::string platform = updatePlatform();
  if (platform.empty()) return std::optional<AppRelease>();
  auto answer = account_->request(ctx, "GET", "/api/app/latest?platform=" + platform, s.Token, std::nullopt);
  if (!answer) {
    if (const auto* refusal = answer.error().As<AccountError>(); refusal != nullptr && refusal->LoggedOut) {
      return answer.error();
    }
    return std::optional<AppRelease>();
  }
  return acceptRelease(*answer, platform, env_.VersionCode);
}

base::Result<void> Core::DownloadApp(const base::Context& ctx, const AppRelease& release, const std::string& dest,
                                     const std::function<void(double)>& progress) {
  auto stored = store_.Read();
  if (!stored) return stored.error();
  const core::State& s = *stored;
  auto resp = account_->open(ctx, "GET", "/api/app/download?platform=" + updatePlatform(), s.Token, std::nullopt);
  if (!resp) return errCouldNotReach;
  HTTPBody& body = *resp->body;
  struct closer {
    HTTPBody& b;
    ~closer() { b.Close(); }
  } closeBody{body};
  if (resp->status != 200) return base::Error::New("server answered " + std::to_string(resp->status));

  const std::string part = dest + ".part";
  const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::PathError("open", part, errno).Marked(downloadNotWritten);
  auto fail = [&](base::Error e) -> base::Result<void> {
    ::close(fd);
    ::unlink(part.c_str());
    return e;
  };

  std::unique_ptr<EVP_MD_CTX, freeMD> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return fail(base::Error::New("sha256 unavailable"));
  std::int64_t got = 0;
  auto received = [&](std::size_t n) {
    got += static_cast<std::int64_t>(n);
    if (progress) progress(std::min(static_cast<double>(got) / static_cast<double>(release.Size), 1.0));
  };
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(release.Size, 0));
  if (auto r = streamInto(body, fd, part, md.get(), size, received); !r) return fail(r.error());
  ::close(fd);  // a failure to close is not looked at: the digest below decides

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  const std::string hex = base::Hex(std::string_view(reinterpret_cast<const char*>(digest), len));
  if (got != release.Size || hex != release.SHA256) {
    ::unlink(part.c_str());
    return damaged();
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    return base::PathError("rename", part + " " + dest, errno).Marked(downloadNotWritten);
  }
  return base::Ok();
}

}  // namespace calvimere::core
