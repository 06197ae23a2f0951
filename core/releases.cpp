#include "core/releases.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/oserror.h"
#include "base/text.h"
#include "core/account_request.h"
#include "core/core.h"

namespace calvimere::core {

namespace {

// The one reused buffer of a download.
constexpr std::size_t kChunk = 65536;

struct freeMD {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Writes all of `data`, across short writes and interruptions.
base::Result<void> writeAll(int fd, const char* data, std::size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path, errno);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return base::Ok();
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
  AppRelease r{.VersionCode = a.Int("version_code"), .VersionName = a.Text("version_name"), .Notes = a.Text("notes"),
               .SHA256 = base::ToLower(a.Text("sha256")), .Size = a.Int("size"), .Platform = a.Text("platform")};
  if (r.Platform != platform || r.VersionCode <= versionCode || r.SHA256.size() != 64 || r.Size <= 0) {
    return std::nullopt;
  }
  return r;
}

std::string Core::updatePlatform() const {
  std::string p = UpdatePlatform(env_.Platform);
  if (p == "linux-x64" && env_.AppImage) p = "linux-appimage";
  return p;
}

base::Result<std::optional<AppRelease>> Core::LatestApp(const base::Context& ctx) {
  const core::State s = State();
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
  const core::State s = State();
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
  if (fd < 0) return base::PathError("open", part, errno);
  auto fail = [&](base::Error e) -> base::Result<void> {
    ::close(fd);
    ::unlink(part.c_str());
    return e;
  };

  std::unique_ptr<EVP_MD_CTX, freeMD> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return fail(base::Error::New("sha256 unavailable"));
  std::vector<char> buf(kChunk);
  std::int64_t got = 0;
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = writeAll(fd, buf.data(), *n, part); !w) return fail(w.error());
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    got += static_cast<std::int64_t>(*n);
    if (progress) {
      progress(std::min(static_cast<double>(got) / static_cast<double>(release.Size), 1.0));
    }
  }
  ::close(fd);  // a failure to close is not looked at: the digest below decides

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  const std::string hex = base::Hex(std::string_view(reinterpret_cast<const char*>(digest), len));
  if (got != release.Size || hex != release.SHA256) {
    ::unlink(part.c_str());
    return base::Error::New("the download was damaged, try again");
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) return base::PathError("rename", part + " " + dest, errno);
  return base::Ok();
}

}  // namespace calvimere::core
