#include "winsys/common/adapters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::winsys {
namespace {

AdapterRecord Working(std::string friendlyName, std::string description = "") {
  return {.friendlyName = std::move(friendlyName), .description = std::move(description), .up = true,
          .gateways = 1, .unicastAddresses = 1};
}

AdapterRecord Loopback() {
  AdapterRecord adapter = Working("lo", "Software Loopback Interface 1");
  adapter.loopback = true;
  return adapter;
}

TEST(AdaptersTest, AnyUnderlyingNetwork) {
  AdapterRecord down = Working("Ethernet");
  down.up = false;
  AdapterRecord noGateway = Working("Ethernet");
  noGateway.gateways = 0;
  AdapterRecord noAddress = Working("Wi-Fi");
  noAddress.unicastAddresses = 0;

  struct Case {
    std::string name;
    std::vector<AdapterRecord> adapters;
    std::string own;
    bool want;
  };
  const Case cases[] = {
      {"no adapters", {}, "VantrelVPN", false},
      {"loopback and the own adapter", {Loopback(), Working("VantrelVPN")}, "VantrelVPN", false},
      {"an Ethernet adapter with a gateway", {Loopback(), Working("VantrelVPN"), Working("Ethernet")}, "VantrelVPN",
       true},
      {"own adapter found by description", {Working("Подключение 3", "VantrelVPN Tunnel")}, "VantrelVPN", false},
      {"own name compared trimmed and without case", {Working("xvantrelvpnx")}, "  VANTRELVPN ", false},
      {"Cyrillic names compared without case", {Working("ТУННЕЛЬ")}, "туннель", false},
      {"no own name: every adapter counts", {Working("VantrelVPN")}, " ", true},
      {"down", {down}, "VantrelVPN", false},
      {"no gateway", {noGateway}, "VantrelVPN", false},
      {"no address", {noAddress}, "VantrelVPN", false},
      {"one good among bad ones", {down, noGateway, noAddress, Working("Wi-Fi")}, "VantrelVPN", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(anyUnderlyingNetwork(c.adapters, c.own), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::winsys
