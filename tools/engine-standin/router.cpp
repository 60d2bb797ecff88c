/*
 * Picks the outbound for one host by walking the document's route rules in order and stopping at
 * the first that matches. Within a rule, the address list and the suffix list each need one hit,
 * and a rule with both needs both. When no rule decides, the final outbound is used, or the
 * document's first outbound if none is named.
 */
#include "engine-standin/router.h"

#include "base/text.h"

namespace vantrel::standin {
namespace {

// Each address family has its own zero-length prefix, so both are tried.
bool IsIP(const std::string& host) { return InPrefix(host, "0.0.0.0/0") || InPrefix(host, "::/0"); }

// A name is not resolved here; whatever it resolves to lies in a prefix of length zero.
bool CoversAll(const std::string& cidr) { return cidr.ends_with("/0"); }

}  // namespace

bool MatchesSuffix(const std::string& host, const std::string& suffix) {
  std::string name = base::ToLowerASCII(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  std::string want = base::ToLowerASCII(suffix);
  if (want.empty()) return false;
  if (want.front() == '.') return name.size() > want.size() && name.ends_with(want);
  // The character before the suffix must be a dot: for "guru" and "ru" index 4-2-1=1 holds 'u', so
  // it fails.
  return name == want || (name.size() > want.size() && name.ends_with(want) && name[name.size() - want.size() - 1] == '.');
}

Decision Decide(const Document& doc, const std::string& host) {
  for (size_t i = 0; i < doc.route.rules.size(); ++i) {
    const Rule& rule = doc.route.rules[i];
    if (rule.action == "sniff" || rule.action == "hijack-dns") continue;
    if (!rule.protocol.empty() || !rule.process_path.empty()) continue;
    // Stays true for a rule with neither list, which therefore decides every host reaching it.
    bool matches = true;
    if (!rule.ip_cidr.empty()) {
      bool any = false;
      for (const std::string& cidr : rule.ip_cidr) any = any || InPrefix(host, cidr) || (!IsIP(host) && CoversAll(cidr));
      matches = matches && any;
    }
    if (!rule.domain_suffix.empty()) {
      bool any = false;
      for (const std::string& suffix : rule.domain_suffix) any = any || MatchesSuffix(host, suffix);
      matches = matches && any;
    }
    if (!matches) continue;
    if (rule.action == "reject") return {true, "", static_cast<int>(i)};
    return {false, rule.outbound, static_cast<int>(i)};
  }
  std::string final_tag = doc.route.final_outbound.empty() ? doc.outbounds.front().tag : doc.route.final_outbound;
  return {false, final_tag, -1};
}

}  // namespace vantrel::standin
