#include "core/serverlist.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "core/envelope.h"
#include "core/netaddr.h"
#include "core/servers.h"
#include "core/sharelink.h"

namespace calvimere::core {

namespace json = base::json;

namespace {

constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;

struct FreePKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeMDCtx {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct FreeCipherCtx {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// An EC public key from a SubjectPublicKeyInfo that uses every byte of `der`.
std::shared_ptr<EVP_PKEY> ecPublicKey(const std::string& der) {
  const unsigned char* p = bytesOf(der);
  std::shared_ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), FreePKey());
  if (!key || p != bytesOf(der) + der.size()) return nullptr;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
  return key;
}

// ECDSA (DER signature) over the SHA-256 digest of `data`.
bool verified(EVP_PKEY* key, const std::string& sig, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, FreeMDCtx> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytesOf(sig), sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

// AES-GCM (key of 16, 24 or 32 bytes): nonce first, tag last, no associated data. Decrypts the `size` bytes at `data`
// in place: the text is what follows the nonce.
std::optional<std::string_view> unsealed(const std::string& key, char* data, std::size_t size) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_gcm(); break;
    case 24: cipher = EVP_aes_192_gcm(); break;
    case 32: cipher = EVP_aes_256_gcm(); break;
    default: return std::nullopt;
  }
  if (size < nonceSize + tagSize) return std::nullopt;
  const std::size_t textSize = size - nonceSize - tagSize;
  auto* bytes = reinterpret_cast<unsigned char*>(data);
  std::unique_ptr<EVP_CIPHER_CTX, FreeCipherCtx> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytes) != 1) {
    return std::nullopt;
  }
  unsigned char* text = bytes + nonceSize;
  int n = 0;
  std::size_t done = 0;
  // EVP takes int lengths: feed the text in pieces.
  constexpr std::size_t piece = 1 << 30;
  while (done < textSize) {
    const std::size_t len = std::min(piece, textSize - done);
    if (EVP_DecryptUpdate(ctx.get(), text + done, &n, text + done, static_cast<int>(len)) != 1) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  unsigned char tag[tagSize];
  std::memcpy(tag, bytes + size - tagSize, tagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag) != 1) return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), text + done, &n) != 1) return std::nullopt;
  return std::string_view(data + nonceSize, textSize);
}

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^\d{1,3}(\.\d{1,3}){3}$
bool dottedQuad(std::string_view s) {
  int groups = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t digits = 0;
    while (i < s.size() && isDigit(s[i]) && digits < 4) {
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3) return false;
    if (++groups == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

bool readAPI(const json::Value& v, std::vector<APIServer>& out) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    APIServer a;
    if (!item.is_null()) {
      json::Fields f(item);
      f.Text("url", a.URL).Text("pin", a.Pin);
      if (!f.ok()) return false;
    }
    out.push_back(std::move(a));
  }
  return true;
}

bool readRouting(const json::Value& v, RoutingLists& out) {
  json::Fields f(v);
  f.Texts("vpnDomains", out.VPNDomains).Texts("vpnIPs", out.VPNIPs).Texts("directDomains", out.DirectDomains);
  return f.ok();
}

std::vector<APIServer> acceptedAPI(const std::vector<APIServer>& received) {
  std::vector<APIServer> out;
  for (const auto& a : received) {
    std::string_view url = a.URL;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (url.substr(0, 8) != "https://") continue;
    if (a.Pin.empty() && hostIsIP(url)) continue;
    out.push_back(APIServer{std::string(url), a.Pin});
  }
  return out;
}

// The reading rules once a payload's members are in hand; `Texts` holds the routing lists' items.
template <class Texts>
std::optional<ServerListData> listOf(std::int64_t version, std::vector<std::string> links,
                                     const std::vector<APIServer>& api, const std::optional<Texts> (&routing)[3],
                                     const AppConfig& config);

namespace sj = simdjson::dom;

// Documents nested deeper are left to the plain reader, which alone decides on them (it refuses past 512 levels).
constexpr std::size_t fastDepth = 64;

bool isNull(const sj::element& e) { return e.type() == sj::element_type::NULL_VALUE; }

// The plain reader's kinds, on a simdjson value. Absent or null leaves `out` alone; a wrong kind answers false.
bool fastInt(const sj::element* e, std::optional<std::int64_t>& out) {
  if (e == nullptr || isNull(*e)) return true;
  if (e->type() == sj::element_type::INT64) {
    out = std::int64_t(*e);
    return true;
  }
  if (e->type() == sj::element_type::UINT64) {
    const std::uint64_t u = std::uint64_t(*e);
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;  // 1.0 and 1e3 are no integers
}

// The items of a simdjson list known to hold only texts, read in place.
class textItems {
 public:
  explicit textItems(sj::array items) : items_(items) {}
  std::size_t size() const { return items_.size(); }

  class iterator {
   public:
    explicit iterator(sj::array::iterator it) : it_(it) {}
    std::string_view operator*() const { return (*it_).get_string().value_unsafe(); }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return it_ != other.it_; }

   private:
    sj::array::iterator it_;
  };
  iterator begin() const { return iterator(items_.begin()); }
  iterator end() const { return iterator(items_.end()); }

 private:
  sj::array items_;
};

bool fastTexts(const sj::element* e, std::optional<textItems>& out) {
  if (e == nullptr || isNull(*e)) return true;
  sj::array items;
  if (e->get_array().get(items) != simdjson::SUCCESS) return false;
  for (sj::element item : items) {
    if (!item.is_string()) return false;
  }
  out.emplace(items);
  return true;
}

// The small members (account servers, remote settings) as the plain reader would have built them, so that its own
// field rules read them: non-negative integers unsigned, duplicate keys keeping their first place and last value.
json::Value plainValue(const sj::element& e) {
  switch (e.type()) {
    case sj::element_type::ARRAY: {
      json::Value v = json::Value::array();
      for (sj::element item : sj::array(e)) v.push_back(plainValue(item));
      return v;
    }
    case sj::element_type::OBJECT: {
      json::Value v = json::Value::object();
      for (sj::key_value_pair member : sj::object(e)) v[std::string(member.key)] = plainValue(member.value);
      return v;
    }
    case sj::element_type::INT64: {
      const std::int64_t i = std::int64_t(e);
      return i >= 0 ? json::Value(static_cast<std::uint64_t>(i)) : json::Value(i);
    }
    case sj::element_type::UINT64: return json::Value(std::uint64_t(e));
    case sj::element_type::DOUBLE: return json::Value(double(e));
    case sj::element_type::STRING: return json::Value(std::string(std::string_view(e)));
    case sj::element_type::BOOL: return json::Value(bool(e));
    case sj::element_type::NULL_VALUE: break;
  }
  return json::Value(nullptr);
}

// Reading with simdjson under the plain reader's rules. Undecided when simdjson refuses the text (invalid UTF-8, which
// the plain reader repairs; escapes of lone surrogate halves; deep nesting; numbers it cannot hold): the plain reader
// then decides. Where simdjson takes a text, so does the plain reader, with the same values.
struct fastReading {
  bool decided = false;
  std::optional<ServerListData> list;
};

// `padded`: the text is followed by simdjson's padding, readable, so that it is parsed where it lies.
fastReading readFast(std::string_view text, bool padded) {
  sj::parser parser;
  if (parser.allocate(text.size(), fastDepth) != simdjson::SUCCESS) return {};
  sj::element root;
  if (parser.parse(text.data(), text.size(), !padded).get(root) != simdjson::SUCCESS) return {};
  fastReading out{.decided = true, .list = std::nullopt};
  sj::object members;
  if (root.get_object().get(members) != simdjson::SUCCESS) return out;

  // Of duplicate keys the last one counts.
  std::optional<sj::element> version, links, api, routing, config;
  for (sj::key_value_pair m : members) {
    if (m.key == "version") version = m.value;
    else if (m.key == "links") links = m.value;
    else if (m.key == "api") api = m.value;
    else if (m.key == "routing") routing = m.value;
    else if (m.key == "config") config = m.value;
  }
  auto at = [](const std::optional<sj::element>& e) { return e ? &*e : nullptr; };
  std::optional<std::int64_t> v;
  std::optional<textItems> linkTexts;
  if (!fastInt(at(version), v) || !fastTexts(at(links), linkTexts) || !v) return out;

  std::vector<APIServer> servers;
  if (api && !isNull(*api) && !readAPI(plainValue(*api), servers)) return out;
  std::optional<textItems> lists[3];
  if (routing && !isNull(*routing)) {
    sj::object r;
    if (routing->get_object().get(r) != simdjson::SUCCESS) return out;
    std::optional<sj::element> named[3];
    for (sj::key_value_pair m : r) {
      if (m.key == "vpnDomains") named[0] = m.value;
      else if (m.key == "vpnIPs") named[1] = m.value;
      else if (m.key == "directDomains") named[2] = m.value;
    }
    for (int i = 0; i < 3; ++i) {
      if (!fastTexts(at(named[i]), lists[i])) return out;
    }
  }
  AppConfig settings;
  if (config && !isNull(*config) && !readAppConfig(plainValue(*config), settings)) return out;

  std::vector<std::string> linkList;
  if (linkTexts) {
    linkList.reserve(linkTexts->size());
    for (std::string_view l : *linkTexts) linkList.emplace_back(l);
  }
  out.list = listOf(*v, std::move(linkList), servers, lists, settings);
  return out;
}

}  // namespace

std::optional<ServerListData> readServerListPayloadPlain(std::string_view plaintext) {
  auto doc = json::Parse(plaintext);
  if (!doc || !doc->is_object()) return std::nullopt;
  json::Fields f(*doc);
  std::optional<std::int64_t> version;
  std::vector<std::string> links;
  f.Int("version", version).Texts("links", links);
  if (!f.ok() || !version) return std::nullopt;

  std::vector<APIServer> api;
  RoutingLists routing;
  AppConfig config;
  if (const json::Value* v = f.Get("api"); v && !readAPI(*v, api)) return std::nullopt;
  if (const json::Value* v = f.Get("routing"); v && !readRouting(*v, routing)) return std::nullopt;
  if (const json::Value* v = f.Get("config"); v && !readAppConfig(*v, config)) return std::nullopt;
  const std::optional<std::vector<std::string>> lists[3] = {std::move(routing.VPNDomains), std::move(routing.VPNIPs),
                                                            std::move(routing.DirectDomains)};
  return listOf(*version, std::move(links), api, lists, config);
}

namespace {

std::optional<ServerListData> readPayload(std::string_view plaintext, bool padded) {
  fastReading fast = readFast(plaintext, padded);
  if (fast.decided) return std::move(fast.list);
  return readServerListPayloadPlain(plaintext);
}

}  // namespace

std::optional<ServerListData> readServerListPayload(std::string_view plaintext) { return readPayload(plaintext, false); }

ServerListKeys::ServerListKeys(std::string_view publicKey, std::string_view key) : key_(base::DecodeBase64(key)) {
  if (auto pub = base::DecodeBase64(publicKey)) verifyKey_ = ecPublicKey(*pub);
}

std::optional<ServerListData> OpenServerList(std::string_view envelope, std::string_view publicKey,
                                             std::string_view key) {
  return OpenServerList(envelope, ServerListKeys(publicKey, key));
}

std::optional<ServerListData> OpenServerList(std::string_view envelope, const ServerListKeys& keys) {
  if (!keys.verifyKey_ || !keys.key_) return std::nullopt;
  auto parts = readEnvelopeText(envelope);
  if (!parts) return std::nullopt;
  // The sealed bytes with room for simdjson's padding after them: decrypted and then parsed where they lie.
  const std::string_view dataText = parts->data();
  std::string sealed(dataText.size() / 4 * 3 + simdjson::SIMDJSON_PADDING, '\0');
  const auto sealedSize = base::DecodeBase64To(dataText, sealed.data());
  auto sig = base::DecodeBase64(parts->sig());
  if (!sealedSize || !sig || *sealedSize <= nonceSize) return std::nullopt;
  if (!verified(keys.verifyKey_.get(), *sig, std::string_view(sealed.data(), *sealedSize))) return std::nullopt;
  const auto plain = unsealed(*keys.key_, sealed.data(), *sealedSize);
  if (!plain) return std::nullopt;
  return readPayload(*plain, true);
}

namespace {

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether every byte is below 0x80, eight at a time.
bool isASCII(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// White space trimmed as Unicode defines it; for ASCII text (the usual case) without decoding.
std::string_view trimmed(std::string_view s, bool ascii) {
  if (!ascii) return base::TrimSpace(s);
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// One leading "*" and then one leading "." removed.
std::string_view bare(std::string_view s) {
  if (!s.empty() && s.front() == '*') s.remove_prefix(1);
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

// Eight bytes at a time: each byte's answer is its high bit. The bytes must be below 0x80.
constexpr std::uint64_t byteOnes = 0x0101010101010101ULL, byteHighs = 0x8080808080808080ULL;
// The bytes from lo to hi.
constexpr std::uint64_t bytesIn(std::uint64_t w, unsigned lo, unsigned hi) {
  return (w + byteOnes * (0x80 - lo)) & ~(w + byteOnes * (0x7f - hi)) & byteHighs;
}

// Writes `s` ASCII-lower-cased to `out` (8 bytes of room past the name) and tells whether the result is a domain name,
// ^([a-z0-9_]([a-z0-9_-]*[a-z0-9_])?\.)+[a-z0-9-]{2,}$, with the name's hash, in one pass of eight bytes at a time.
bool lowerDomainName(std::string_view s, char* out, std::uint64_t& hash) {
  constexpr std::uint64_t k = 0xff51afd7ed558ccdULL;
  const std::size_t n = s.size();
  std::size_t label = 0;            // where the current label starts
  std::size_t afterUnderscore = 0;  // past the last "_"
  bool dotted = false;
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t len = std::min<std::size_t>(8, n - i);
    std::uint64_t w = 0;
    if (len == 8) {
      std::memcpy(&w, s.data() + i, 8);
    } else if (n >= 8) {
      std::memcpy(&w, s.data() + n - 8, 8);  // the last eight bytes, shifted down to the tail
      w >>= 8 * (8 - len);
    } else {
      for (std::size_t j = 0; j < len; ++j) w |= std::uint64_t{static_cast<unsigned char>(s[i + j])} << (8 * j);
    }
    if ((w & byteHighs) != 0) return false;
    w |= bytesIn(w, 'A', 'Z') >> 2;
    std::memcpy(out + i, &w, 8);
    const std::uint64_t inName = len == 8 ? byteHighs : byteHighs & ((std::uint64_t{1} << (8 * len)) - 1);
    const std::uint64_t dots = bytesIn(w, '.', '.') & inName, underscores = bytesIn(w, '_', '_') & inName;
    const std::uint64_t allowed = bytesIn(w, 'a', 'z') | bytesIn(w, '0', '9') | bytesIn(w, '-', '-') | dots | underscores;
    if ((allowed & inName) != inName) return false;
    for (std::uint64_t d = dots; d != 0; d &= d - 1) {
      // A label before a dot: not empty, no "-" at either end ("-" is the same lower-cased).
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(d) >> 3);
      if (at == label || s[label] == '-' || s[at - 1] == '-') return false;
      label = at + 1;
      dotted = true;
    }
    if (underscores != 0) afterUnderscore = i + static_cast<std::size_t>((63 - __builtin_clzll(underscores)) >> 3) + 1;
    h = (h ^ w) * k;
    h ^= h >> 29;
  }
  // The last label: two or more of a-z, 0-9 and "-".
  if (!dotted || n - label < 2 || afterUnderscore > label) return false;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  hash = h ^ (h >> 33);
  return true;
}

// The names kept so far, as an open-addressing table of positions in the result with part of each name's hash: no
// allocation per name.
class keptNames {
 public:
  keptNames(const std::vector<std::string>& kept, std::size_t most) : kept_(kept) {
    std::size_t size = 16;
    while (size < most + most / 2) size *= 2;
    slots_.resize(size);
  }
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }
  // Records `name` with its hash, the result's next entry, unless it is there already; true when it is new.
  bool add(std::string_view name, std::uint64_t hash) {
    const auto tag = static_cast<std::uint32_t>(hash >> 32) | 1;  // 0 marks an empty slot
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      slot& s = slots_[i];
      if (s.tag == 0) {
        s = {tag, static_cast<std::uint32_t>(kept_.size())};
        return true;
      }
      if (s.tag == tag && kept_[s.index] == name) return false;
    }
  }

 private:
  struct slot {
    std::uint32_t tag = 0;
    std::uint32_t index = 0;
  };
  const std::vector<std::string>& kept_;
  std::vector<slot> slots_;
};

// Each name is trimmed, lower-cased, checked and hashed in one pass into a buffer, and copied once into the result
// when it is kept; text outside ASCII is trimmed and lower-cased the Unicode way first. Names go to the table in
// small batches, their slots fetched ahead, as the table outgrows the nearest cache.
template <class Texts>
std::vector<std::string> cleanedDomains(const Texts& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  keptNames kept(out, in.size());
  constexpr std::size_t batch = 16;
  struct pending {
    std::size_t at, size;
    std::uint64_t hash;
  };
  pending names[batch];
  std::size_t count = 0, used = 0;
  std::string buffer;
  std::string unicode;
  const auto flush = [&] {
    for (std::size_t j = 0; j < count; ++j) {
      const std::string_view name(buffer.data() + names[j].at, names[j].size);
      if (kept.add(name, names[j].hash)) out.emplace_back(name);
    }
    count = used = 0;
  };
  for (std::string_view entry : in) {
    std::string_view v;
    if (isASCII(entry)) {
      v = bare(trimmed(entry, true));
    } else {
      unicode = base::ToLower(base::TrimSpace(entry));
      v = bare(unicode);
    }
    if (buffer.size() < used + v.size() + 8) buffer.resize(std::max(2 * buffer.size(), used + v.size() + 8));
    std::uint64_t hash = 0;
    if (!lowerDomainName(v, buffer.data() + used, hash)) continue;
    kept.prefetch(hash);
    names[count++] = {used, v.size(), hash};
    used += v.size();
    if (count == batch) flush();
  }
  flush();
  return out;
}

// One decimal number of 1 to `most` digits without a leading zero, up to `limit`, at s[i]; -1 when there is none.
int smallNumber(std::string_view s, std::size_t& i, std::size_t most, int limit) {
  const std::size_t start = i;
  int n = 0;
  while (i < s.size() && i - start < most && isDigit(s[i])) n = n * 10 + (s[i++] - '0');
  if (i == start || (i - start > 1 && s[start] == '0') || n > limit) return -1;
  return n;
}

// The canonical text of an IPv4 prefix, "a.b.c.d/n": at most 18 characters.
struct ipv4Text {
  char text[18];
  std::size_t size = 0;

  void decimal(unsigned n) {
    if (n >= 100) text[size++] = static_cast<char>('0' + n / 100);
    if (n >= 10) text[size++] = static_cast<char>('0' + n / 10 % 10);
    text[size++] = static_cast<char>('0' + n % 10);
  }
};

// An IPv4 address or prefix in the exact form that parseIP and parsePrefix take it ("a.b.c.d" or "a.b.c.d/n", dotted
// decimal without leading zeros), written masked and canonical into `out`. False for any other text, which the
// general path then judges.
bool cleanIPv4(std::string_view t, ipv4Text& out) {
  std::uint32_t addr = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (i >= t.size() || t[i++] != '.')) return false;
    const int b = smallNumber(t, i, 3, 255);
    if (b < 0) return false;
    addr = addr << 8 | static_cast<std::uint32_t>(b);
  }
  int length = 32;
  const bool hasLength = i < t.size();
  if (hasLength) {
    if (t[i++] != '/') return false;
    length = smallNumber(t, i, 2, 32);
    if (length < 0 || i != t.size()) return false;
  }
  const auto masked = static_cast<std::uint32_t>(addr & ~((std::uint64_t{1} << (32 - length)) - 1));
  out.size = 0;
  if (masked == addr) {
    // Already canonical, as the form read has no leading zeros: the text as it is, "/32" added to an address.
    std::memcpy(out.text, t.data(), t.size());
    out.size = t.size();
    if (!hasLength) {
      std::memcpy(out.text + out.size, "/32", 3);
      out.size += 3;
    }
    return true;
  }
  for (int part = 0; part < 4; ++part) {
    out.decimal(masked >> (24 - 8 * part) & 0xff);
    out.text[out.size++] = part < 3 ? '.' : '/';
  }
  out.decimal(static_cast<unsigned>(length));
  return true;
}

template <class Texts>
std::vector<std::string> cleanedCIDRs(const Texts& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  ipv4Text v4;
  for (std::string_view entry : in) {
    // Most entries need no trimming: an IPv4 text read as it stands is the same read after trimming.
    if (cleanIPv4(entry, v4)) {
      out.emplace_back(v4.text, v4.size);
      continue;
    }
    const std::string_view t = trimmed(entry, isASCII(entry));
    if (cleanIPv4(t, v4)) {
      out.emplace_back(v4.text, v4.size);
    } else if (auto p = parsePrefix(t)) {
      const IPPrefix m = maskPrefix(*p);
      out.push_back(formatIP(m.addr) + "/" + std::to_string(m.length));
    } else if (auto a = parseIP(t)) {
      out.push_back(formatIP(*a) + "/" + std::to_string(a->bits()));
    }
  }
  return out;
}

template <class Texts>
std::optional<ServerListData> listOf(std::int64_t version, std::vector<std::string> links,
                                     const std::vector<APIServer>& api, const std::optional<Texts> (&routing)[3],
                                     const AppConfig& config) {
  // Usable when one link makes a location, that is when one link parses.
  if (std::none_of(links.begin(), links.end(), [](const std::string& l) { return ParseLink(l, TierPaid, "").ok(); })) {
    return std::nullopt;
  }
  ServerListData list;
  list.Version = version;
  list.API = acceptedAPI(api);
  list.Links = std::move(links);
  if (routing[0]) list.Routing.VPNDomains = cleanedDomains(*routing[0]);
  if (routing[1]) list.Routing.VPNIPs = cleanedCIDRs(*routing[1]);
  if (routing[2]) list.Routing.DirectDomains = cleanedDomains(*routing[2]);
  list.Config = cleanAppConfig(config);
  return list;
}

}  // namespace

std::optional<std::vector<std::string>> cleanDomains(const std::optional<std::vector<std::string>>& in) {
  if (!in) return std::nullopt;
  return cleanedDomains(*in);
}

std::optional<std::vector<std::string>> cleanCIDRs(const std::optional<std::vector<std::string>>& in) {
  if (!in) return std::nullopt;
  return cleanedCIDRs(*in);
}

bool hostIsIP(std::string_view address) {
  std::string_view h = address;
  if (h.substr(0, 8) == "https://") h.remove_prefix(8);
  h = h.substr(0, h.find('/'));
  if (!h.empty() && h.front() == '[') {
    h.remove_prefix(1);
    h = h.substr(0, h.find(']'));
  } else if (const std::size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  return h.find(':') != std::string_view::npos || dottedQuad(h);
}

}  // namespace calvimere::core
