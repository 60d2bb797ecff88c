#include "winsys/common/adapters.h"

#include "base/text.h"

namespace vantrel::winsys {
namespace {

// `own` is already trimmed and lower-cased; an empty one matches nothing.
bool IsOwnAdapter(const AdapterRecord& adapter, const std::string& own) {
  if (own.empty()) return false;
  return base::ToLower(adapter.friendlyName).find(own) != std::string::npos ||
         base::ToLower(adapter.description).find(own) != std::string::npos;
}

}  // namespace

bool anyUnderlyingNetwork(const std::vector<AdapterRecord>& adapters, std::string_view ownAdapter) {
  const std::string own = base::ToLower(base::TrimSpace(ownAdapter));
  for (const AdapterRecord& adapter : adapters) {
    if (!adapter.up || adapter.loopback || IsOwnAdapter(adapter, own)) continue;
    if (adapter.gateways > 0 && adapter.unicastAddresses > 0) return true;
  }
  return false;
}

}  // namespace vantrel::winsys
