// The IP helper calls behind WatchNetworkChanges and HasUnderlyingNetwork, as function pointers so
// that tests can stand in for the ones Wine does not implement.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "winsys/common/adapters.h"

namespace vantrel::winsys {

struct AddressChangeCalls {
  decltype(&::NotifyAddrChange) notifyAddrChange = ::NotifyAddrChange;
  decltype(&::CancelIPChangeNotify) cancelIPChangeNotify = ::CancelIPChangeNotify;
};

// WatchNetworkChanges over `calls`; the watcher's thread is returned for the caller to join or
// detach (an empty thread when there is no callback).
std::thread watchAddressChanges(const base::Context& ctx, std::function<void()> changed, AddressChangeCalls calls);

using GetAdaptersAddressesCall = decltype(&::GetAdaptersAddresses);

// The system's adapters in its order (GetAdaptersAddresses with a buffer of 15,000 bytes first,
// then of the size the system asks for, at most four calls), as adapter records.
base::Result<std::vector<AdapterRecord>> adapterAddresses(GetAdaptersAddressesCall call);

// HasUnderlyingNetwork over `call`.
bool hasUnderlyingNetwork(std::string_view ownAdapter, GetAdaptersAddressesCall call);

}  // namespace vantrel::winsys
