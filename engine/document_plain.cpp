/*
 * Decodes a configuration document by parsing the whole JSON tree first and then walking it one
 * section at a time. Each decode function opens a DocObject over one object with the keys it
 * allows, then reads each key through it. All of them write into one shared DocReader. Tags go
 * into the Document's lists by kind, references are recorded through RefText and RefTexts, and
 * values that creation must judge go to Document::values through checkLater. Faults go through
 * Fail, and the walk carries on past them. Only at the end does DecodeDocumentPlain turn the error
 * the reader holds into the result. The order of reads in each function sets the order of tags and
 * values in the Document, which the event-based DecodeDocument must match.
 */
#include "engine/document_plain.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "engine/docreader.h"

namespace calvimere::engine {
namespace {

using base::json::Value;

// Values that the engine judges only when it creates the instance are noted for creation.
void checkLater(DocReader& d, const std::string& owner, ValueKind kind, std::string value) {
  // Every value is appended whether valid or not. Which one is refused is left to CheckValues, and
  // the owner text becomes the prefix of its message, as in outbound "a": invalid REALITY public
  // key.
  d.doc.values.push_back({owner, kind, std::move(value)});
}

// Builds the owner label for values queued for creation. With tag a, creation's errors begin with
// outbound followed by the quoted a.
std::string outboundOwner(const std::string& tag) { return "outbound " + base::Quote(tag); }

void decodeLog(DocReader& d, const Value& v) {
  DocObject o(d, v, "log", {"disabled", "level", "output", "timestamp"});
  LogOptions log;
  // The output is read into logOutput rather than into LogOptions, so LogOptions::output keeps its
  // default whatever the document names.
  log.disabled = o.Flag("disabled");
  // Choice's second argument names the kind in the error, giving unknown level "verbose". Both
  // warn and warning are accepted, and the tests accept a null level as well.
  log.level = o.Choice("level", "level", {"trace", "debug", "info", "warn", "warning", "error", "fatal", "panic"});
  d.doc.logOutput = o.Text("output");
  log.timestamp = o.Flag("timestamp");
  // The log options are set only when a log object is present, so the empty document {} leaves log
  // without a value.
  d.doc.log = std::move(log);
}

void decodeDNS(DocReader& d, const Value& v) {
  DocObject o(d, v, "dns", {"servers", "rules", "final", "strategy"});
  // Servers are read before rules and final, so DNS server tags are added in document order.
  // References to them are only recorded here and resolved later by CheckTags.
  o.List("servers", [&](const Value& s, const std::string& where) {
    // DocType reports a missing or non-string type itself and then returns empty. Only a non-empty
    // unknown type gets a fault here. In both cases none of the server's other keys are read, so a
    // type fault is told before any key fault.
    const std::string type = DocType(d, s, where);
    if (type != "tls" && type != "udp") {
      if (!type.empty()) d.Fail(where, "unknown DNS server type " + base::QuoteBeginning(type));
      return;
    }
    // Only tls servers may name a detour. A udp server with a detour fails as unknown field
    // "detour".
    DocObject server(d, s, where,
                     type == "tls" ? DocKeys{"type", "tag", "server", "detour"} : DocKeys{"type", "tag", "server"});
    const std::string tag = server.Tag();
    d.doc.dnsServerTags.Add(tag);
    // The server address is judged by creation, under the server's quoted tag.
    checkLater(d, "DNS server " + base::Quote(tag), ValueKind::dnsAddress, server.Text("server"));
    server.RefText("detour", TagKind::outbound);
  });
  o.List("rules", [&](const Value& r, const std::string& where) {
    DocObject rule(d, r, where, {"domain_suffix", "rule_set", "server"});
    (void)rule.Texts("domain_suffix");
    rule.RefTexts("rule_set", TagKind::ruleSet);
    // A rule without a server is refused here at decoding rather than at CheckTags. Removing it in
    // the tests gives dns.rules[0]: missing server.
    if (rule.Text("server").empty()) d.Fail(where, "missing server");
    rule.RefText("server", TagKind::dnsServer);
  });
  o.RefText("final", TagKind::dnsServer);
  (void)o.Choice("strategy", "strategy", {"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"});
}

void decodeInbound(DocReader& d, const Value& v, const std::string& where) {
  const std::string type = DocType(d, v, where);
  if (type != "tun") {
    if (!type.empty()) d.Fail(where, "unknown inbound type " + base::QuoteBeginning(type));
    return;
  }
  // The key list makes any other key an unknown field, and duplicate keys are reported through the
  // same object.
  DocObject o(d, v, where, {"type", "tag", "address", "auto_route", "strict_route", "stack", "interface_name"});
  // The product runs one tunnel; each more would be a device made as root.
  if (!d.doc.inbounds.empty()) d.Fail(where, "more than one tun inbound");
  TunInbound tun;
  tun.tag = o.Tag();
  const std::vector<std::string> addresses = o.Texts("address");
  // Each invalid prefix is failed at its own index, e.g. inbounds[0].address[0]. The address is
  // still added, since any fault makes the whole decoding return an error.
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (!ValidPrefix(addresses[i])) d.Fail(DocAt(o.At("address"), i), "invalid prefix " + base::QuoteBeginning(addresses[i]));
    tun.addresses.Add(addresses[i]);
  }
  (void)o.Flag("auto_route");
  (void)o.Flag("strict_route");
  (void)o.Choice("stack", "stack", {"system", "gvisor", "mixed"});
  tun.interfaceName = o.Text("interface_name");
  // An empty name is allowed and leaves the choice to the kernel. Only a given name is validated;
  // the tests refuse a name over the length limit and one containing a slash.
  if (!tun.interfaceName.empty() && !ValidInterfaceName(tun.interfaceName)) {
    d.Fail(o.At("interface_name"), "invalid interface name " + base::QuoteBeginning(tun.interfaceName));
  }
  // The tag is added even after a fault above; a Document with a fault is never returned.
  d.doc.inboundTags.Add(tun.tag);
  d.doc.inbounds.push_back(std::move(tun));
}

// The TLS object of the proxy outbounds. The engine reads the values of a part only when that part is enabled.
void decodeTLS(DocReader& d, const Value& v, const std::string& where, const std::string& owner) {
  DocObject o(d, v, where, {"enabled", "server_name", "insecure", "certificate_public_key_sha256", "utls", "reality"});
  // The enabled flag gates only which values are queued for creation. Every key is still read, so
  // its kind is checked whether or not TLS is enabled.
  const bool enabled = o.Flag("enabled");
  (void)o.Text("server_name");
  (void)o.Flag("insecure");
  // Texts also takes a single string, as the creation test with "bad1" alone shows. The pins are
  // read even when TLS is disabled, so their kind is always checked.
  for (std::string& pin : o.Texts("certificate_public_key_sha256")) {
    if (enabled) checkLater(d, owner, ValueKind::certificatePin, std::move(pin));
  }
  // uTLS and REALITY values reach creation only when both the outer and their own enabled flags
  // are true. The tests with either flag false expect no error.
  o.Nested("utls", [&](const Value& u, const std::string& w) {
    DocObject utls(d, u, w, {"enabled", "fingerprint"});
    const bool on = utls.Flag("enabled");
    // The fingerprint is read before the flags are combined, so its kind is checked even when it
    // will not be queued.
    std::string fingerprint = utls.Text("fingerprint");
    if (enabled && on) checkLater(d, owner, ValueKind::utlsFingerprint, std::move(fingerprint));
  });
  o.Nested("reality", [&](const Value& r, const std::string& w) {
    DocObject reality(d, r, w, {"enabled", "public_key", "short_id"});
    const bool on = reality.Flag("enabled");
    std::string key = reality.Text("public_key");
    std::string shortID = reality.Text("short_id");
    // The key is queued before the short id, so of two bad values the key is told.
    if (enabled && on) {
      checkLater(d, owner, ValueKind::realityPublicKey, std::move(key));
      checkLater(d, owner, ValueKind::realityShortID, std::move(shortID));
    }
  });
}

void decodeTransport(DocReader& d, const Value& v, const std::string& where) {
  const std::string type = DocType(d, v, where);
  if (type != "ws") {
    if (!type.empty()) d.Fail(where, "unknown transport type " + base::QuoteBeginning(type));
    return;
  }
  DocObject o(d, v, where, {"type", "path", "headers"});
  (void)o.Text("path");
  // Header names are free, so the object is checked entry by entry instead of through a DocObject
  // key list.
  o.Nested("headers", [&](const Value& h, const std::string& w) {
    if (!h.is_object()) {
      d.Fail(w, "want an object");
      return;
    }
    for (auto it = h.begin(); it != h.end(); ++it) {
      const Value& x = it.value();
      // all_of over an empty array is true, so an empty list of header values is accepted.
      const bool texts = x.is_array() && std::all_of(x.begin(), x.end(), [](const Value& e) { return e.is_string(); });
      // The header name in the place is cut to its first 64 characters, as the long-header test
      // expects.
      if (!x.is_string() && !texts) d.Fail(DocAt(w, base::Beginning(it.key(), 64)), "want a string or a list of strings");
    }
  });
}

void decodeOutbound(DocReader& d, const Value& v, const std::string& where) {
  const std::string type = DocType(d, v, where);
  // DocType has already reported a missing type; nothing else of the object is read.
  if (type.empty()) return;
  // The tls lambda captures tag by reference. Each branch reads the tag before calling tls(o), so
  // the TLS owner carries the right tag even when tls comes before tag in the text.
  std::string tag;
  auto tls = [&](DocObject& o) {
    o.Nested("tls", [&](const Value& t, const std::string& w) { decodeTLS(d, t, w, outboundOwner(tag)); });
  };
  if (type == "selector") {
    DocObject o(d, v, where, {"type", "tag", "outbounds", "default", "interrupt_exist_connections"});
    tag = o.Tag();
    // The list is read twice: once to refuse an empty list, then through RefTexts to record its
    // references. The missing-tags fault points at the key, e.g. outbounds[0].outbounds.
    if (o.Texts("outbounds").empty()) d.Fail(o.At("outbounds"), "missing tags");
    o.RefTexts("outbounds", TagKind::outbound);
    o.RefText("default", TagKind::outbound);
    (void)o.Flag("interrupt_exist_connections");
  } else if (type == "urltest") {
    DocObject o(d, v, where, {"type", "tag", "outbounds", "url", "interval", "tolerance", "interrupt_exist_connections"});
    tag = o.Tag();
    if (o.Texts("outbounds").empty()) d.Fail(o.At("outbounds"), "missing tags");
    o.RefTexts("outbounds", TagKind::outbound);
    (void)o.Text("url");
    // Duration checks the text's form; "1m" passes and "1 minute" fails as an invalid duration.
    o.Duration("interval");
    (void)o.Int("tolerance", 0, 65535);
    (void)o.Flag("interrupt_exist_connections");
  } else if (type == "direct") {
    DocObject o(d, v, where, {"type", "tag"});
    tag = o.Tag();
  } else if (type == "vless") {
    DocObject o(d, v, where, {"type", "tag", "server", "server_port", "uuid", "flow", "tls", "transport"});
    tag = o.Tag();
    (void)o.Text("server");
    // Port refuses anything over 65535, and a non-integer or a string fails as want an integer.
    o.Port("server_port");
    // The uuid is queued unconditionally, judged only at creation.
    checkLater(d, outboundOwner(tag), ValueKind::vlessUUID, o.Text("uuid"));
    (void)o.Text("flow");
    tls(o);
    o.Nested("transport", [&](const Value& t, const std::string& w) { decodeTransport(d, t, w); });
  } else if (type == "hysteria2") {
    DocObject o(d, v, where,
          {"type", "tag", "server", "server_port", "server_ports", "hop_interval", "password", "up_mbps", "down_mbps",
           "obfs", "tls"});
    tag = o.Tag();
    (void)o.Text("server");
    o.Port("server_port");
    const std::vector<std::string> ranges = o.Texts("server_ports");
    // Ranges are validated here rather than at creation. "30000:20000" fails at
    // outbounds[3].server_ports[1].
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (!ValidPortRange(ranges[i])) {
        d.Fail(DocAt(o.At("server_ports"), i), "invalid port range " + base::QuoteBeginning(ranges[i]));
      }
    }
    o.Duration("hop_interval");
    (void)o.Text("password");
    (void)o.Int("up_mbps", 0, std::numeric_limits<std::int32_t>::max());
    (void)o.Int("down_mbps", 0, std::numeric_limits<std::int32_t>::max());
    o.Nested("obfs", [&](const Value& x, const std::string& w) {
      DocObject obfs(d, x, w, {"type", "password"});
      (void)obfs.Choice("type", "obfs type", {"salamander"});
      // Nothing gates obfs on an enabled flag, so its password is always queued when the obfs
      // object is present.
      checkLater(d, outboundOwner(tag), ValueKind::obfsPassword, obfs.Text("password"));
    });
    tls(o);
  } else if (type == "anytls") {
    DocObject o(d, v, where, {"type", "tag", "server", "server_port", "password", "tls"});
    tag = o.Tag();
    (void)o.Text("server");
    o.Port("server_port");
    (void)o.Text("password");
    tls(o);
  } else {
    // An unknown type stops before any key is read, so its keys are never reported and no tag is
    // added.
    d.Fail(where, "unknown outbound type " + base::QuoteBeginning(type));
    return;
  }
  // Only known types reach this line, each having set tag. Duplicates are kept for CheckTags to
  // refuse.
  d.doc.outboundTags.Add(std::move(tag));
}

void decodeEndpoint(DocReader& d, const Value& v, const std::string& where) {
  const std::string type = DocType(d, v, where);
  if (type != "openvpn-client") {
    if (!type.empty()) d.Fail(where, "unknown endpoint type " + base::QuoteBeginning(type));
    return;
  }
  DocObject o(d, v, where,
        {"type", "tag", "servers", "data_ciphers", "data_ciphers_fallback", "auth", "auth_retry", "tls", "username",
         "password"});
  const std::string tag = o.Tag();
  // Each server entry is checked for its kind only; none of it is kept.
  o.List("servers", [&](const Value& s, const std::string& w) {
    DocObject server(d, s, w, {"server", "server_port", "network"});
    (void)server.Text("server");
    server.Port("server_port");
    (void)server.Choice("network", "network", {"tcp", "udp"});
  });
  (void)o.Texts("data_ciphers");
  (void)o.Text("data_ciphers_fallback");
  (void)o.Text("auth");
  (void)o.Text("auth_retry");
  o.Nested("tls", [&](const Value& t, const std::string& w) {
    // The certificate lists are read only for their kind.
    DocObject tls(d, t, w, {"certificate", "client_certificate", "client_key"});
    (void)tls.Texts("certificate");
    (void)tls.Texts("client_certificate");
    (void)tls.Texts("client_key");
  });
  (void)o.Text("username");
  (void)o.Text("password");
  // An endpoint's tag joins both kinds. It can therefore clash with an outbound, as in duplicate
  // outbound tag "direct", and it can be named by a route rule's inbound.
  d.doc.outboundTags.Add(tag);
  d.doc.inboundTags.Add(tag);
}

void decodeRouteRule(DocReader& d, const Value& v, const std::string& where) {
  DocObject o(d, v, where,
        {"inbound", "action", "protocol", "ip_is_private", "domain_suffix", "process_name", "ip_cidr", "rule_set",
         "outbound"});
  o.RefTexts("inbound", TagKind::inbound);
  // An absent action reads as empty, which is treated as route below.
  const std::string action = o.Choice("action", "action", {"route", "reject", "sniff", "hijack-dns"});
  (void)o.Texts("protocol");
  (void)o.Flag("ip_is_private");
  (void)o.Texts("domain_suffix");
  (void)o.Texts("process_name");
  const std::vector<std::string> cidrs = o.Texts("ip_cidr");
  for (std::size_t i = 0; i < cidrs.size(); ++i) {
    if (!ValidPrefix(cidrs[i])) d.Fail(DocAt(o.At("ip_cidr"), i), "invalid prefix " + base::QuoteBeginning(cidrs[i]));
  }
  o.RefTexts("rule_set", TagKind::ruleSet);
  // A route action requires an outbound, and any other action forbids one. Action sniff with
  // outbound direct fails at route.rules[1].outbound. No action and no outbound fails at the rule
  // itself.
  const bool routes = action.empty() || action == "route";
  const bool hasOutbound = !o.Text("outbound").empty();
  if (routes && !hasOutbound) d.Fail(where, "missing outbound");
  if (!routes && hasOutbound) d.Fail(o.At("outbound"), "not allowed with action " + base::QuoteBeginning(action));
  // The reference is recorded after both presence checks.
  o.RefText("outbound", TagKind::outbound);
}

void decodeRuleSet(DocReader& d, const Value& v, const std::string& where) {
  const std::string type = DocType(d, v, where);
  RuleSetFile file;
  if (type == "remote") {
    DocObject o(d, v, where, {"type", "tag", "format", "url", "initial_path", "http_client", "update_interval"});
    file.tag = o.Tag();
    (void)o.Choice("format", "format", {"binary", "source"});
    // The url is required but not kept.
    if (o.Text("url").empty()) d.Fail(where, "missing url");
    // A remote set's initial_path may be absent. Then the set keeps its tag but gives no file.
    file.path = o.Text("initial_path");
    o.Nested("http_client", [&](const Value& h, const std::string& w) {
      DocObject client(d, h, w, {"detour"});
      client.RefText("detour", TagKind::outbound);
    });
    o.Duration("update_interval");
  } else if (type == "local") {
    DocObject o(d, v, where, {"type", "tag", "format", "path"});
    file.tag = o.Tag();
    (void)o.Choice("format", "format", {"binary", "source"});
    file.path = o.Text("path");
    // A local set needs a path, since the path is its only source.
    if (file.path.empty()) d.Fail(where, "missing path");
  } else {
    if (!type.empty()) d.Fail(where, "unknown rule-set type " + base::QuoteBeginning(type));
    return;
  }
  d.doc.ruleSetTags.Add(file.tag);
  // The tag is kept either way, so references may name a remote set that has no initial path.
  if (!file.path.empty()) d.doc.ruleSetFiles.push_back(std::move(file));
}

void decodeRoute(DocReader& d, const Value& v) {
  DocObject o(d, v, "route", {"rules", "rule_set", "final", "auto_detect_interface", "default_domain_resolver"});
  // Rules are walked before rule sets, so references to rule sets are recorded before those tags
  // exist. CheckTags resolves them only after decoding is complete.
  o.List("rules", [&](const Value& r, const std::string& w) { decodeRouteRule(d, r, w); });
  o.List("rule_set", [&](const Value& r, const std::string& w) { decodeRuleSet(d, r, w); });
  o.RefText("final", TagKind::outbound);
  (void)o.Flag("auto_detect_interface");
  o.RefText("default_domain_resolver", TagKind::dnsServer);
}

void decodeExperimental(DocReader& d, const Value& v) {
  DocObject o(d, v, "experimental", {"cache_file"});
  o.Nested("cache_file", [&](const Value& c, const std::string& w) {
    DocObject cache(d, c, w, {"enabled", "path"});
    const bool enabled = cache.Flag("enabled");
    std::string path = cache.Text("path");
    // The cache path is set only when enabled is true and the path is non-empty. A disabled cache
    // with a path leaves it unset.
    if (enabled && !path.empty()) d.doc.cachePath = std::move(path);
  });
}

}  // namespace

base::Result<Document> DecodeDocumentPlain(std::string_view text) {
  auto root = base::json::Parse(text);
  // When parsing fails nothing is walked, so a fault in the JSON text outranks every other. The
  // reader's error is kept as the cause.
  if (!root) return base::Error::Wrap("decode config: ", root.error());
  DocReader d;
  // The top level has an empty place, so its faults read decode config: unknown field "ntp" with
  // no prefix. A root that is not an object fails as want an object.
  DocObject top(d, root->value(), "", {"log", "dns", "inbounds", "outbounds", "endpoints", "route", "experimental"});
  // Sections go in this fixed order whatever their order in the text. That fixes the order of tags
  // and references here, which may differ from the event reading; held() sorts the references for
  // that reason.
  top.Nested("log", [&](const Value& v, const std::string&) { decodeLog(d, v); });
  top.Nested("dns", [&](const Value& v, const std::string&) { decodeDNS(d, v); });
  top.List("inbounds", [&](const Value& v, const std::string& w) { decodeInbound(d, v, w); });
  top.List("outbounds", [&](const Value& v, const std::string& w) { decodeOutbound(d, v, w); });
  top.List("endpoints", [&](const Value& v, const std::string& w) { decodeEndpoint(d, v, w); });
  top.Nested("route", [&](const Value& v, const std::string&) { decodeRoute(d, v); });
  top.Nested("experimental", [&](const Value& v, const std::string&) { decodeExperimental(d, v); });
  // Faults recorded during the walk surface only here, as the one error the reader holds, under
  // the same prefix as a parse error.
  if (d.error()) return base::Error::New("decode config: " + *d.error());
  return std::move(d.doc);
}

}  // namespace calvimere::engine
