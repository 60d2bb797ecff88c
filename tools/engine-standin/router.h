// Where the stand-in sends one connection of its HTTP inbound, by the document's route rules.
#pragma once

#include <string>

#include "engine-standin/document.h"

namespace vantrel::standin {

struct Decision {
  bool reject = false;
  std::string outbound;  // the outbound's tag when not rejected
  int rule = -1;         // index of the deciding rule; -1 for the final outbound
};

// Rules are tried in order; every matcher a rule has must match. A connection of the HTTP
// inbound carries no DNS or QUIC and comes from no known process, so rules on protocol or
// process path never match it; "sniff" only looks and goes on. Names are not resolved, so an
// address rule matches a name only when it covers every address (the quarantine's "0.0.0.0/0").
Decision Decide(const Document& doc, const std::string& host);

// Whether `host` is `suffix` itself or lies under it ("ru" covers "mail.ru"; ".ru" only subdomains).
bool MatchesSuffix(const std::string& host, const std::string& suffix);

}  // namespace vantrel::standin
