// The network views over rtnetlink: a watcher of address and route changes, and the adapter list
// (getifaddrs) with the gateways of the routing table.
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "winsys/common/adapters.h"
#include "winsys/linux/fd.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {
namespace {

// A NETLINK_ROUTE socket that receives the multicast `groups` (0: answers to its own requests only).
base::Result<UniqueFd> OpenRouteSocket(uint32_t groups) {
  UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) return base::SysErrorf(errno, "socket NETLINK_ROUTE");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return base::SysErrorf(errno, "bind NETLINK_ROUTE");
  }
  return sock;
}

// ---- Watching ---------------------------------------------------------------------------------

constexpr uint32_t kChangeGroups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

enum class Queued { kNothing, kChanges, kBroken };

// Reads every message waiting on the socket. Their content does not matter: any message is a change.
Queued DrainChanges(int sock) {
  bool any = false;
  char buffer[4096];
  while (true) {
    if (::recv(sock, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) {
      any = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return any ? Queued::kChanges : Queued::kNothing;
    } else if (errno == ENOBUFS) {
      any = true;  // the queue overflowed and the kernel dropped messages: still a change
    } else if (errno != EINTR) {
      return Queued::kBroken;
    }
  }
}

struct Watcher {
  base::Context ctx;
  std::function<void()> changed;
  UniqueFd changes;
  UniqueFd wake;  // readable once the context has ended
  // Declared last so that it is unregistered before `wake` closes.
  std::unique_ptr<base::Context::DoneCallback> wake_on_done;
};

// Runs on the watcher's own thread until the context ends or the socket fails.
void Watch(Watcher watcher) {
  pollfd fds[] = {{watcher.changes.get(), POLLIN, 0}, {watcher.wake.get(), POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const Queued queued = DrainChanges(watcher.changes.get());
    if (queued == Queued::kBroken) return;
    // The context may have ended while the batch was read.
    if (queued == Queued::kChanges && !watcher.ctx.Done()) watcher.changed();
  }
}

// ---- Routing table ----------------------------------------------------------------------------

constexpr size_t Aligned(size_t length) { return (length + NLMSG_ALIGNTO - 1) & ~size_t{NLMSG_ALIGNTO - 1}; }

// The records of a netlink stream (messages, attributes, next hops): each starts with a header whose
// `Length` field counts the header too, and the next record starts at the aligned end. A truncated
// record ends the list.
template <class Header, auto Length>
std::vector<std::pair<Header, std::string_view>> SplitRecords(std::string_view data) {
  std::vector<std::pair<Header, std::string_view>> records;
  while (data.size() >= sizeof(Header)) {
    Header header;
    std::memcpy(&header, data.data(), sizeof(header));
    const size_t length = header.*Length;
    if (length < sizeof(Header) || length > data.size()) break;
    records.emplace_back(header, data.substr(Aligned(sizeof(Header)), length - Aligned(sizeof(Header))));
    data.remove_prefix(std::min(Aligned(length), data.size()));
  }
  return records;
}

uint32_t U32(std::string_view value) {
  uint32_t number = 0;
  std::memcpy(&number, value.data(), std::min(value.size(), sizeof(number)));
  return number;
}

// Counts a default unicast route (IPv4 or IPv6) once for each interface it leaves through.
void CountDefaultRoute(std::string_view payload, std::map<unsigned, int>& routes) {
  rtmsg route{};
  if (payload.size() < sizeof(route)) return;
  std::memcpy(&route, payload.data(), sizeof(route));
  const bool ip = route.rtm_family == AF_INET || route.rtm_family == AF_INET6;
  if (!ip || route.rtm_dst_len != 0 || route.rtm_type != RTN_UNICAST) return;
  const std::string_view attributes = payload.substr(Aligned(sizeof(route)));
  for (const auto& [attribute, value] : SplitRecords<rtattr, &rtattr::rta_len>(attributes)) {
    if (attribute.rta_type == RTA_OIF) ++routes[U32(value)];
    if (attribute.rta_type == RTA_MULTIPATH) {
      for (const auto& next_hop : SplitRecords<rtnexthop, &rtnexthop::rtnh_len>(value)) {
        ++routes[static_cast<unsigned>(next_hop.first.rtnh_ifindex)];
      }
    }
  }
}

// How many default routes leave through each interface (by index), over every routing table.
base::Result<std::map<unsigned, int>> DefaultRoutesByInterface() {
  auto opened = OpenRouteSocket(0);
  if (!opened.ok()) return opened.error();
  const UniqueFd sock = std::move(opened).value();

  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_UNSPEC;
  if (::send(sock.get(), &request, sizeof(request), 0) < 0) return base::SysErrorf(errno, "send RTM_GETROUTE");

  std::map<unsigned, int> routes;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    const ssize_t got = ::recv(sock.get(), buffer.data(), buffer.size(), MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::SysErrorf(errno, "recv RTM_GETROUTE");
    if (static_cast<size_t>(got) > buffer.size()) return base::SysErrorf(EMSGSIZE, "recv RTM_GETROUTE");
    for (const auto& [header, payload] :
         SplitRecords<nlmsghdr, &nlmsghdr::nlmsg_len>(std::string_view(buffer.data(), static_cast<size_t>(got)))) {
      if (header.nlmsg_type == NLMSG_DONE) return routes;
      if (header.nlmsg_type == NLMSG_ERROR) {
        const int code = -static_cast<int>(U32(payload));
        return base::SysErrorf(code != 0 ? code : EPROTO, "RTM_GETROUTE");
      }
      if (header.nlmsg_type == RTM_NEWROUTE) CountDefaultRoute(payload, routes);
    }
  }
}

// The interfaces as adapter records: up means up with a carrier, gateways are default routes.
base::Result<std::vector<AdapterRecord>> Adapters() {
  auto routes = DefaultRoutesByInterface();
  if (!routes.ok()) return routes.error();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::SysErrorf(errno, "getifaddrs");
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);

  std::map<std::string, AdapterRecord> byName;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    AdapterRecord& adapter = byName[entry->ifa_name];
    adapter.friendlyName = entry->ifa_name;
    adapter.up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
    adapter.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    const int family = entry->ifa_addr != nullptr ? entry->ifa_addr->sa_family : AF_UNSPEC;
    if (family == AF_INET || family == AF_INET6) ++adapter.unicastAddresses;
  }
  std::vector<AdapterRecord> adapters;
  for (auto& [name, adapter] : byName) {
    const auto found = routes->find(::if_nametoindex(name.c_str()));
    if (found != routes->end()) adapter.gateways = found->second;
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

}  // namespace

void WatchNetworkChanges(const base::Context& ctx, std::function<void()> changed) {
  if (!changed) return;
  // Subscribed before returning, so that no change made after this call is missed.
  auto changes = OpenRouteSocket(kChangeGroups);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!changes.ok() || !wake) return;
  Watcher watcher{ctx, std::move(changed), std::move(changes).value(), std::move(wake), nullptr};
  watcher.wake_on_done = ctx.OnDone([fd = watcher.wake.get()] {
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  });
  std::thread(Watch, std::move(watcher)).detach();
}

bool HasUnderlyingNetwork(std::string_view ownAdapter) {
  auto adapters = Adapters();
  // A failed look must never hold a reconnection back.
  if (!adapters.ok()) return true;
  return anyUnderlyingNetwork(*adapters, ownAdapter);
}

}  // namespace vantrel::winsys
