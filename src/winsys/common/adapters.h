// Whether a working network other than the client's own adapter is present, decided over the
// system's adapter list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::winsys {

struct AdapterRecord {
  std::string friendlyName;
  std::string description;
  bool up = false;
  bool loopback = false;
  int gateways = 0;          // gateway addresses (a default route through it)
  int unicastAddresses = 0;
};

// True when an adapter that is up, not loopback and not the own one (its friendly name or
// description contains `ownAdapter`, compared trimmed and lower-cased) has a gateway and an address.
bool anyUnderlyingNetwork(const std::vector<AdapterRecord>& adapters, std::string_view ownAdapter);

}  // namespace vantrel::winsys
