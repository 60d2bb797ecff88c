/*
 * Turns a JSON configuration into a Document and refuses whatever it does not know. ParseDocument
 * wraps the root in an Object and passes it to one reader per section. The readers take keys
 * through typed getters, which mark them known, and Done() then refuses the rest. Uses of outbound
 * and DNS server tags are collected in References and resolved after all sections are read, so a
 * tag may be used before it is defined. The first problem throws a Refusal with the path of the
 * offending value, which ParseDocument returns as an error. FindOutbound and InPrefix then answer
 * questions about the finished result.
 */
#include "engine-standin/document.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <set>
#include <utility>

#include "base/host_port.h"
#include "base/json.h"
#include "base/text.h"

namespace vantrel::standin {
namespace {

using Json = base::json::Value;

// Thrown inside this file only, turned into an error value at ParseDocument.
struct Refusal {
  std::string text;
};

// Being noreturn, it lets callers use a value right after the check that guards it. A message
// reads like "outbounds[0].tag: missing".
[[noreturn]] void Refuse(const std::string& path, const std::string& what) { throw Refusal{path + ": " + what}; }

// The root has an empty path, so its keys get no leading dot: "log", then "log.level".
std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string Index(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Tries IPv4 first, then IPv6. The copy is needed because inet_pton wants a terminated string. An
// IPv4 address fills only the first 4 bytes, and the others keep what the caller had in them.
bool ParseIP(std::string_view text, int& family, unsigned char (&bytes)[16]) {
  std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), bytes) == 1) {
    family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), bytes) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

bool ParsePrefix(std::string_view text, int& family, unsigned char (&bytes)[16], int& bits) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || !ParseIP(text.substr(0, slash), family, bytes)) return false;
  std::string_view length = text.substr(slash + 1);
  // Three digits are enough for 128 and keep bits at 999 or less, so the sum below cannot
  // overflow. Signs and spaces fail the digit check.
  if (length.empty() || length.size() > 3) return false;
  bits = 0;
  for (char c : length) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  return bits <= (family == AF_INET ? 32 : 128);
}

// One JSON object being checked: every key read is marked known; Done() refuses the others.
class Object {
 public:
  Object(const Json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) Refuse(path_, "want an object, got " + std::string(value_.type_name()));
  }

  const std::string& path() const { return path_; }
  // Does not mark the key as known, so a key tested here must still be read through a getter
  // before Done(). An explicit null counts as absent.
  bool Has(std::string_view key) const { return value_.contains(key) && !value_.at(std::string(key)).is_null(); }

  // Marks the key even when it is absent. Returns null for an absent or null optional key,
  // otherwise a pointer into the parsed tree, valid as long as that tree.
  const Json* Get(std::string_view key, bool required) {
    known_.insert(std::string(key));
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) {
      if (required) Refuse(Join(path_, key), "missing");
      return nullptr;
    }
    return &*it;
  }

  // An absent key and an empty string both give "". Callers that must tell them apart ask Has().
  std::string String(std::string_view key, bool required = false, bool non_empty = false) {
    const Json* v = Get(key, required);
    if (v == nullptr) return "";
    if (!v->is_string()) Refuse(Join(path_, key), "want a string, got " + std::string(v->type_name()));
    std::string out = v->get<std::string>();
    if (non_empty && out.empty()) Refuse(Join(path_, key), "must not be empty");
    return out;
  }

  std::string OneOf(std::string_view key, std::initializer_list<std::string_view> allowed, bool required = false,
                    std::string_view what = "value") {
    std::string out = String(key, required);
    // An absent optional key skips the list, but an empty string that is present has to be in it.
    // That is why "flow" lists "" among its values.
    if (!Has(key)) return out;
    if (std::find(allowed.begin(), allowed.end(), out) == allowed.end()) {
      Refuse(Join(path_, key), "unknown " + std::string(what) + " " + base::Quote(out));
    }
    return out;
  }

  // An absent optional key gives 0 even when min is higher. The range is checked on the 64-bit
  // value, so the cast to int below loses nothing.
  int Integer(std::string_view key, int min, int max, bool required = false) {
    const Json* v = Get(key, required);
    if (v == nullptr) return 0;
    if (!v->is_number_integer()) Refuse(Join(path_, key), "want an integer, got " + std::string(v->type_name()));
    int64_t n = v->get<int64_t>();
    if (n < min || n > max) {
      Refuse(Join(path_, key), "want an integer from " + std::to_string(min) + " to " + std::to_string(max) + ", got " +
                                   std::to_string(n));
    }
    return static_cast<int>(n);
  }

  bool Bool(std::string_view key) {
    const Json* v = Get(key, false);
    if (v == nullptr) return false;
    if (!v->is_boolean()) Refuse(Join(path_, key), "want a boolean, got " + std::string(v->type_name()));
    return v->get<bool>();
  }

  // A list of strings; a single string is taken as a list of one where the engine allows it.
  std::vector<std::string> Strings(std::string_view key, bool allow_single = false) {
    const Json* v = Get(key, false);
    std::vector<std::string> out;
    if (v == nullptr) return out;
    if (allow_single && v->is_string()) return {v->get<std::string>()};
    if (!v->is_array()) Refuse(Join(path_, key), "want a list of strings, got " + std::string(v->type_name()));
    for (size_t i = 0; i < v->size(); ++i) {
      if (!(*v)[i].is_string()) Refuse(Index(Join(path_, key), i), "want a string, got " + std::string((*v)[i].type_name()));
      out.push_back((*v)[i].get<std::string>());
    }
    return out;
  }

  // An object whose values are all strings.
  std::map<std::string, std::string> StringMap(std::string_view key) {
    const Json* v = Get(key, false);
    std::map<std::string, std::string> out;
    if (v == nullptr) return out;
    if (!v->is_object()) Refuse(Join(path_, key), "want an object, got " + std::string(v->type_name()));
    for (const auto& [name, value] : v->items()) {
      // The path includes the entry's own name, as in "outbounds[0].transport.headers.Host".
      if (!value.is_string()) Refuse(Join(Join(path_, key), name), "want a string, got " + std::string(value.type_name()));
      out[name] = value.get<std::string>();
    }
    return out;
  }

  // The child keeps its own set of known keys. The parent's Done() covers only the child's name,
  // so the caller must call Done() on the child as well.
  std::optional<Object> Child(std::string_view key, bool required = false) {
    const Json* v = Get(key, required);
    if (v == nullptr) return std::nullopt;
    return Object(*v, Join(path_, key));
  }

  // Calls fn once per element in list order, with a path such as "inbounds[1]". The Object lives
  // only for that call, and fn has to call its Done(). An empty list satisfies required, so a
  // caller that needs an element checks for that itself.
  void Each(std::string_view key, bool required, const std::function<void(Object&)>& fn) {
    const Json* v = Get(key, required);
    if (v == nullptr) return;
    if (!v->is_array()) Refuse(Join(path_, key), "want a list, got " + std::string(v->type_name()));
    for (size_t i = 0; i < v->size(); ++i) {
      Object item((*v)[i], Index(Join(path_, key), i));
      fn(item);
    }
  }

  // Must come after every read of this object, since a key not read yet counts as unknown. An
  // unknown key is refused even when its value is null.
  void Done() const {
    for (const auto& [key, value] : value_.items()) {
      if (known_.count(key) == 0) Refuse(path_.empty() ? "document" : path_, "unknown key " + base::Quote(key));
    }
  }

 private:
  // Borrowed from the parsed tree, which must outlive this object and its children.
  const Json& value_;
  std::string path_;
  std::set<std::string, std::less<>> known_;
};

const std::initializer_list<std::string_view> kStrategies = {"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};

// Accepts 36 characters with dashes at 8, 13, 18 and 23, or 32 hexadecimal digits without dashes.
// The version and variant digits are not looked at.
bool IsUUID(std::string_view text) {
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison catches both a missing dash and a dash in the wrong place.
      if (dash != (text[i] == '-')) return false;
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return false;
  }
  return std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A want_family of 0 accepts either family. The text is returned as written, not normalised.
std::string CheckPrefix(const std::string& path, std::string_view text, int want_family = 0) {
  int family = 0;
  unsigned char bytes[16];
  int bits = 0;
  if (!ParsePrefix(text, family, bytes, bits) || (want_family != 0 && family != want_family)) {
    Refuse(path, "not an IP prefix: " + base::Quote(text));
  }
  return std::string(text);
}

// A rule's "ip_cidr" entry: a prefix, or a bare address that stands for itself alone (/32, /128).
// Read as a prefix either way.
std::string ReadRuleCIDR(const std::string& path, std::string_view text) {
  int family = 0;
  unsigned char bytes[16];
  if (text.find('/') == std::string_view::npos && ParseIP(text, family, bytes)) {
    return std::string(text) + (family == AF_INET ? "/32" : "/128");
  }
  return CheckPrefix(path, text);
}

// A REALITY public key: 32 bytes in unpadded base64url, which is 43 characters of its alphabet.
bool IsRealityPublicKey(std::string_view text) {
  // 43 characters of 6 bits hold 258 bits, just enough for the 256 of the key. One character fewer
  // would hold 252.
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
         });
}

// Cross references are checked once every tag is known.
struct References {
  // The two sets hold the tags that are defined, the two vectors the places that use one. Each use
  // keeps its path so that a refusal can name the place to correct.
  std::set<std::string> outbound_tags;
  std::set<std::string> dns_tags;
  std::vector<std::pair<std::string, std::string>> outbounds;  // path, tag
  std::vector<std::pair<std::string, std::string>> dns;        // path, tag
};

// Checks the strategy but stores only the server's tag, for the later lookup. An absent resolver
// is fine, and reading it through Child marks the key for the parent's Done().
void ReadResolver(Object& parent, References& refs) {
  auto resolver = parent.Child("domain_resolver");
  if (!resolver) return;
  refs.dns.emplace_back(Join(resolver->path(), "server"), resolver->String("server", true, true));
  resolver->OneOf("strategy", kStrategies, false, "strategy");
  resolver->Done();
}

void ReadLog(Object& top, LogSettings& log) {
  auto object = top.Child("log");
  if (!object) return;
  log.disabled = object->Bool("disabled");
  std::string level =
      object->OneOf("level", {"trace", "debug", "info", "warn", "warning", "error", "fatal", "panic"}, false, "level");
  if (level == "warning") level = "warn";  // the same level by its other name
  // A missing level leaves the default that LogSettings was built with.
  if (!level.empty()) log.level = level;
  log.output = object->String("output");
  // Read for its type and to mark the key as known; the value is dropped. The readers below treat
  // other settings without a field in Document the same way.
  object->Bool("timestamp");
  object->Done();
}

void ReadInbound(Object& in, Document& doc, std::set<std::string>& tags) {
  std::string type = in.String("type", true, true);
  std::string tag = in.String("tag");
  // Only tags that are given must be unique, so several inbounds may go without one. The set is
  // separate from the outbound tags, and an inbound may share its tag with an outbound.
  if (!tag.empty() && !tags.insert(tag).second) Refuse(Join(in.path(), "tag"), "duplicate tag " + base::Quote(tag));
  if (type == "tun") {
    TunInbound tun;
    tun.tag = tag;
    tun.interface_name = in.String("interface_name", true, true);
    tun.mtu = in.Integer("mtu", 0, 65535);  // 0: the engine's default
    // Integer takes a single range, so the gap between 0 and 576 is closed here: 0 and 1500 pass,
    // 500 is refused. An absent mtu is also 0.
    if (tun.mtu != 0 && tun.mtu < 576) {
      Refuse(Join(in.path(), "mtu"), "want 0 (the default) or an integer from 576 to 65535, got " + std::to_string(tun.mtu));
    }
    std::vector<std::string> address = in.Strings("address");
    for (size_t i = 0; i < address.size(); ++i) CheckPrefix(Index(Join(in.path(), "address"), i), address[i]);
    tun.address = address;
    tun.strict_route = in.Bool("strict_route");
    tun.auto_route = in.Bool("auto_route");
    tun.stack = in.OneOf("stack", {"system", "gvisor", "mixed"}, false, "stack");
    doc.tun_inbounds.push_back(std::move(tun));
  } else if (type == "http") {
    HttpInbound http;
    http.tag = tag;
    http.listen = in.String("listen", true, true);
    int family = 0;
    unsigned char bytes[16];
    if (!ParseIP(http.listen, family, bytes)) Refuse(Join(in.path(), "listen"), "not an IP address: " + base::Quote(http.listen));
    http.listen_port = in.Integer("listen_port", 1, 65535, true);
    in.Each("users", false, [&](Object& user) {
      std::string name = user.String("username", true, true);
      // A missing password is stored as an empty string, and a username listed twice keeps the
      // later password.
      http.users[name] = user.String("password");
      user.Done();
    });
    doc.http_inbounds.push_back(std::move(http));
  } else {
    Refuse(Join(in.path(), "type"), "unknown inbound type " + base::Quote(type));
  }
  // Only the keys of the chosen type have been read, so a "listen" on a tun inbound is refused
  // here as unknown.
  in.Done();
}

// Only checks; nothing from this block reaches the Document. The utls part is read before reality
// because reality depends on its result.
void ReadVLESSTLS(Object& out) {
  auto tls = out.Child("tls");
  if (!tls) return;
  tls->Bool("enabled");
  tls->String("server_name");
  tls->Bool("insecure");
  bool utls_enabled = false;
  if (auto utls = tls->Child("utls")) {
    utls_enabled = utls->Bool("enabled");
    utls->OneOf("fingerprint",
                {"chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized"}, false,
                "fingerprint");
    utls->Done();
  }
  if (auto reality = tls->Child("reality")) {
    bool enabled = reality->Bool("enabled");
    // The key is required and must not be empty only while REALITY is enabled. A disabled block
    // may leave it out, though a value that is not a string is still refused.
    std::string key = reality->String("public_key", enabled, enabled);
    if (enabled && !IsRealityPublicKey(key)) {
      Refuse(Join(reality->path(), "public_key"), "want 32 bytes in unpadded base64url, got " + base::Quote(key));
    }
    if (enabled && !utls_enabled) Refuse(Join(tls->path(), "utls"), "REALITY needs uTLS enabled");
    std::string short_id = reality->String("short_id");
    // An empty short_id passes. Two digits make a byte, so "0a1b" is accepted and "abc" is not,
    // and 16 digits make at most 8 bytes.
    if (short_id.size() > 16 || short_id.size() % 2 != 0 ||
        !std::all_of(short_id.begin(), short_id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
      Refuse(Join(reality->path(), "short_id"), "want up to 16 hexadecimal digits, got " + base::Quote(short_id));
    }
    reality->Done();
  }
  tls->Done();
}

void ReadOutbound(Object& out, Document& doc, References& refs) {
  Outbound outbound;
  outbound.type = out.String("type", true, true);
  outbound.tag = out.String("tag", true, true);
  // insert reports whether the tag was new, so this line both registers it for the reference check
  // and finds duplicates.
  if (!refs.outbound_tags.insert(outbound.tag).second) {
    Refuse(Join(out.path(), "tag"), "duplicate tag " + base::Quote(outbound.tag));
  }
  ReadResolver(out, refs);
  if (outbound.type == "direct") {
    // nothing more
  } else if (outbound.type == "vless" || outbound.type == "hysteria2") {
    outbound.server = out.String("server", true, true);
    outbound.server_port = out.Integer("server_port", 1, 65535, true);
    if (outbound.type == "vless") {
      outbound.secret = out.String("uuid", true, true);
      // The message leaves the value out, which keeps the secret from appearing in the error text.
      if (!IsUUID(outbound.secret)) Refuse(Join(out.path(), "uuid"), "not a UUID");
      out.OneOf("flow", {"", "xtls-rprx-vision"}, false, "flow");
      if (auto transport = out.Child("transport")) {
        transport->OneOf("type", {"ws"}, true, "transport type");
        transport->String("path");
        transport->StringMap("headers");
        transport->Done();
      }
      ReadVLESSTLS(out);
    } else {
      outbound.secret = out.String("password", true, true);
      out.OneOf("domain_strategy", kStrategies, false, "strategy");
      // Hysteria2 runs over QUIC, which has no plain form.
      auto tls = out.Child("tls", true);
      // Child was called with required set and refuses an absent block itself, so tls holds a
      // value here.
      if (!tls->Bool("enabled")) Refuse(Join(tls->path(), "enabled"), "Hysteria2 needs TLS enabled");
      tls->String("server_name");
      tls->Bool("insecure");
      tls->Done();
      if (auto obfs = out.Child("obfs")) {
        obfs->OneOf("type", {"salamander"}, true, "obfs type");
        obfs->String("password", true, true);
        obfs->Done();
      }
    }
  } else {
    Refuse(Join(out.path(), "type"), "unknown outbound type " + base::Quote(outbound.type));
  }
  out.Done();
  doc.outbounds.push_back(std::move(outbound));
}

void ReadRoute(Object& top, Document& doc, References& refs) {
  auto route = top.Child("route");
  if (!route) return;
  route->Bool("auto_detect_interface");
  doc.route.final_outbound = route->String("final");
  // An absent "final" adds no reference. One given as "" does, and is refused later, because
  // outbound tags cannot be empty.
  if (route->Has("final")) refs.outbounds.emplace_back(Join(route->path(), "final"), doc.route.final_outbound);
  route->Each("rules", false, [&](Object& item) {
    Rule rule;
    rule.action = item.OneOf("action", {"route", "sniff", "hijack-dns", "reject"}, false, "action");
    // The default has to be filled in before the check below, so a rule without an action also
    // needs an outbound.
    if (rule.action.empty()) rule.action = "route";
    rule.outbound = item.String("outbound");
    if (rule.action == "route") {
      if (!item.Has("outbound")) Refuse(Join(item.path(), "outbound"), "missing");
      refs.outbounds.emplace_back(Join(item.path(), "outbound"), rule.outbound);
    } else if (item.Has("outbound")) {
      Refuse(Join(item.path(), "outbound"), "not allowed with action " + base::Quote(rule.action));
    }
    // Takes "dns" as well as ["dns", "quic"].
    rule.protocol = item.Strings("protocol", true);
    for (const std::string& protocol : rule.protocol) {
      static const std::set<std::string> kProtocols = {"dns", "quic", "http", "tls", "bittorrent", "stun", "dtls"};
      if (kProtocols.count(protocol) == 0) Refuse(Join(item.path(), "protocol"), "unknown protocol " + base::Quote(protocol));
    }
    rule.ip_cidr = item.Strings("ip_cidr");
    for (size_t i = 0; i < rule.ip_cidr.size(); ++i) {
      // Replaces each entry with its prefix form, so that the stored rules can be passed to
      // InPrefix as they are.
      rule.ip_cidr[i] = ReadRuleCIDR(Index(Join(item.path(), "ip_cidr"), i), rule.ip_cidr[i]);
    }
    rule.domain_suffix = item.Strings("domain_suffix");
    rule.process_path = item.Strings("process_path");
    item.Done();
    doc.route.rules.push_back(std::move(rule));
  });
  route->Done();
}

// Stores no DNS settings: the section is checked, and its tags and references go into refs.
void ReadDNS(Object& top, References& refs) {
  auto dns = top.Child("dns");
  if (!dns) return;
  std::vector<std::pair<std::string, std::string>> servers;  // path of "server" references
  dns->Each("servers", true, [&](Object& server) {
    std::string type = server.OneOf("type", {"fakeip", "https", "tls", "udp", "local"}, true, "DNS server type");
    std::string tag = server.String("tag", true, true);
    if (!refs.dns_tags.insert(tag).second) Refuse(Join(server.path(), "tag"), "duplicate tag " + base::Quote(tag));
    if (type == "fakeip") {
      // The IPv4 range is required and the IPv6 one optional. Passing the family refuses an IPv6
      // prefix given as inet4_range, which would otherwise be a valid prefix.
      CheckPrefix(Join(server.path(), "inet4_range"), server.String("inet4_range", true), AF_INET);
      if (server.Has("inet6_range")) CheckPrefix(Join(server.path(), "inet6_range"), server.String("inet6_range"), AF_INET6);
    } else if (type != "local") {
      // The https, tls and udp types need an address and may name an outbound to go through. A
      // "server" or "detour" on a local or fakeip entry is left unread and refused by Done().
      server.String("server", true, true);
      if (server.Has("detour")) refs.outbounds.emplace_back(Join(server.path(), "detour"), server.String("detour"));
    }
    server.Done();
  });
  dns->Each("rules", false, [&](Object& rule) {
    for (const std::string& type : rule.Strings("query_type")) {
      static const std::set<std::string> kTypes = {"A", "AAAA", "CNAME", "HTTPS", "MX", "SRV", "TXT"};
      if (kTypes.count(type) == 0) Refuse(Join(rule.path(), "query_type"), "unknown query type " + base::Quote(type));
    }
    refs.dns.emplace_back(Join(rule.path(), "server"), rule.String("server", true, true));
    rule.Done();
  });
  if (dns->Has("final")) refs.dns.emplace_back(Join(dns->path(), "final"), dns->String("final"));
  dns->Bool("independent_cache");
  dns->OneOf("strategy", kStrategies, false, "strategy");
  dns->Done();
}

void ReadExperimental(Object& top, Document& doc) {
  auto experimental = top.Child("experimental");
  if (!experimental) return;
  if (auto clash = experimental->Child("clash_api")) {
    ClashAPI api;
    std::string controller = clash->String("external_controller", true, true);
    std::optional<base::HostPort> split = base::SplitHostPort(controller);
    std::optional<int> port = split ? base::ParsePort(split->port) : std::nullopt;
    int family = 0;
    unsigned char bytes[16];
    // The port is empty when either the split or the port's parsing failed, so testing it first
    // guards split->host. The host must be an address: "localhost:9090" is refused.
    if (!port || !ParseIP(split->host, family, bytes)) {
      Refuse(Join(clash->path(), "external_controller"), "want an IP address and port, got " + base::Quote(controller));
    }
    api.host = split->host;
    api.port = *port;
    api.secret = clash->String("secret");
    clash->Done();
    doc.clash_api = api;
  }
  experimental->Done();
}

}  // namespace

// Tags are unique after parsing, so the first match is the only one. The pointer refers into
// outbounds and stays valid only while that vector is unchanged. Returns null for an unknown tag.
const Outbound* Document::FindOutbound(std::string_view tag) const {
  for (const Outbound& outbound : outbounds) {
    if (outbound.tag == tag) return &outbound;
  }
  return nullptr;
}

// Returns either a complete Document or an error, so callers do not see a half-filled one. The
// sections are read in a fixed order, which decides the error reported when there are several.
base::Result<Document> ParseDocument(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed.ok()) return base::Error::Errorf("decode config: %w", {parsed.error()});
  try {
    Document doc;
    References refs;
    // Refers to parsed, which is declared outside the try block and so outlives every Object made
    // from it.
    Object top(*parsed, "");
    ReadLog(top, doc.log);
    std::set<std::string> inbound_tags;
    top.Each("inbounds", false, [&](Object& in) { ReadInbound(in, doc, inbound_tags); });
    top.Each("outbounds", true, [&](Object& out) { ReadOutbound(out, doc, refs); });
    // Each accepts an empty list even for a required key, so "outbounds": [] is caught here.
    if (doc.outbounds.empty()) Refuse("outbounds", "at least one outbound is needed");
    ReadRoute(top, doc, refs);
    ReadDNS(top, refs);
    ReadExperimental(top, doc);
    top.Done();
    // Runs after all sections are read: a DNS detour may name any outbound, and an outbound's
    // resolver names a server from the later dns section.
    for (const auto& [path, tag] : refs.outbounds) {
      if (refs.outbound_tags.count(tag) == 0) Refuse(path, "no outbound tagged " + base::Quote(tag));
    }
    for (const auto& [path, tag] : refs.dns) {
      if (refs.dns_tags.count(tag) == 0) Refuse(path, "no DNS server tagged " + base::Quote(tag));
    }
    return doc;
  } catch (const Refusal& refusal) {
    return base::Error::New(refusal.text);
  } catch (const std::exception& e) {
    return base::Error::New(std::string("decode config: ") + e.what());
  }
}

// Gives false, not an error, when either text cannot be read or the families differ, so an IPv4
// address does not match an IPv6 prefix.
bool InPrefix(std::string_view address, std::string_view cidr) {
  int family = 0;
  int prefix_family = 0;
  int bits = 0;
  unsigned char ip[16] = {};
  unsigned char prefix[16] = {};
  if (!ParseIP(address, family, ip) || !ParsePrefix(cidr, prefix_family, prefix, bits) || family != prefix_family) {
    return false;
  }
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8;
    int mask = 0x80 >> (i % 8);
    if ((ip[byte] & mask) != (prefix[byte] & mask)) return false;
  }
  return true;
}

}  // namespace vantrel::standin
