// The stand-in's reading of an engine configuration document. The check is strict on purpose:
// unknown keys, unknown types, missing keys and bad values are refused with the path of the
// offending value, so that a fault in the client's document builder shows up in development.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantrel::standin {

struct LogSettings {
  bool disabled = false;
  std::string level = "info";  // "warning" is read as "warn"
  std::string output;  // a file path; "" or "stderr" for standard error, "stdout" for standard output
};

struct TunInbound {
  std::string tag;
  std::string interface_name;
  int mtu = 0;  // 0: the engine's default
  std::vector<std::string> address;
  bool strict_route = false;
  bool auto_route = false;
  std::string stack;
};

struct HttpInbound {
  std::string tag;
  std::string listen;
  int listen_port = 0;
  std::map<std::string, std::string> users;  // user name to password
};

struct Outbound {
  std::string type;  // "direct", "vless", "hysteria2"
  std::string tag;
  std::string server;
  int server_port = 0;
  std::string secret;  // the VLESS UUID or the Hysteria2 password
};

struct Rule {
  std::string action = "route";  // "route", "sniff", "hijack-dns", "reject"
  std::string outbound;          // for "route"
  std::vector<std::string> protocol;
  std::vector<std::string> ip_cidr;  // prefixes; a bare address in the document is read as /32 or /128
  std::vector<std::string> domain_suffix;
  std::vector<std::string> process_path;
};

struct Route {
  std::vector<Rule> rules;
  std::string final_outbound;  // "" means the first outbound
};

struct ClashAPI {
  std::string host;
  int port = 0;
  std::string secret;
};

struct Document {
  LogSettings log;
  std::vector<TunInbound> tun_inbounds;
  std::vector<HttpInbound> http_inbounds;
  std::vector<Outbound> outbounds;
  Route route;
  std::optional<ClashAPI> clash_api;

  const Outbound* FindOutbound(std::string_view tag) const;
};

// Parses and checks a document; the error names the offending value, as in
// `outbounds[0].tls.utls.fingerprint: unknown fingerprint "netscape"`.
base::Result<Document> ParseDocument(std::string_view text);

// Whether `address` lies in the prefix `cidr` ("10.0.0.0/8", "::/0"); false for non-IP text.
bool InPrefix(std::string_view address, std::string_view cidr);

}  // namespace vantrel::standin
