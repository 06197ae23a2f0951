#include "app/links.h"

#include "base/text.h"

namespace calvimere::app {

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// curl_easy_escape keeps a different set of bytes, so the two encodings are written out here.
std::string escapeExcept(std::string_view s, std::string_view keep, bool blankAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isAlnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (blankAsPlus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hexDigits[c >> 4];
      out += hexDigits[c & 0xF];
    }
  }
  return out;
}

// A mail address's header value may not hold a bare "&" or "=": an e-mail such as "a&body=x@y" would otherwise add
// headers of its own to the mail. Otherwise the subject is escaped as a path segment.
std::string escapeSubject(std::string_view s) { return escapeExcept(s, "-._~$+:@", false); }

std::string mailAddress(const LinkFacts& f, std::string_view subject) {
  std::string out = "mailto:";
  out += f.config.SupportEmail;
  out += "?subject=";
  out += escapeSubject(subject);
  return out;
}

std::string withEmail(std::string address, std::string_view email) {
  if (email.empty()) return address;
  address += "?email=";
  address += escapeQuery(email);
  return address;
}

}  // namespace

std::string escapePathSegment(std::string_view s) { return escapeExcept(s, "-._~$&+:=@", false); }

std::string escapeQuery(std::string_view s) { return escapeExcept(s, "-._~", true); }

std::string linkAddress(std::string_view target, const LinkFacts& f) {
  std::string product = "Calvimere VPN ";
  product += f.version;
  product += " (";
  product += f.platform;
  product += ")";
  if (target == "mail") {
    std::string subject = product;
    if (!f.email.empty()) {
      subject += " (";
      subject += f.email;
      subject += ")";
    }
    return mailAddress(f, subject);
  }
  if (target == "source") return mailAddress(f, "Source code request: " + product);
  if (target == "shop") return f.config.ShopOn() ? withEmail(f.config.Checkout, f.email) : std::string();
  if (target == "devices") return withEmail(f.config.Devices, f.email);
  if (target == "privacy") return f.config.Privacy;
  if (target == "website") return f.config.Website;
  return {};
}

std::string shopAddress(const core::AppConfig& config, std::string_view email) {
  if (!config.ShopOn()) return {};
  return withEmail(config.Checkout, base::TrimSpace(email));
}

}  // namespace calvimere::app
