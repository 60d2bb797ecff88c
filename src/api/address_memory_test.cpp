#include "api/address_memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/test_backend.h"
#include "devnet/net.h"
#include "devnet/proxy.h"
#include "net/http_server.h"

namespace vantrel::api {
namespace {

using testing::Backend;
using testing::kBackground;
using Addresses = std::vector<std::string>;

TEST(AddressMemoryTest, KeepsTheFourNewestNewAddresses) {
  AddressMemory memory;
  for (const char* remote : {"10.0.0.1:443", "10.0.0.2:443", "10.0.0.1:443", "10.0.0.3:443", "10.0.0.4:443"}) {
    memory.remember("api.example.org:443", remote);
  }
  // A known address keeps its place.
  EXPECT_EQ(memory.recall("api.example.org:443"), (Addresses{"10.0.0.4:443", "10.0.0.3:443", "10.0.0.2:443", "10.0.0.1:443"}));
  memory.remember("api.example.org:443", "10.0.0.5:443");
  EXPECT_EQ(memory.recall("api.example.org:443"), (Addresses{"10.0.0.5:443", "10.0.0.4:443", "10.0.0.3:443", "10.0.0.2:443"}));
  EXPECT_EQ(memory.recall("api.example.org:8443"), Addresses{});
}

TEST(AddressMemoryTest, RemembersOnlyIPAddressesOfANamedHost) {
  AddressMemory memory;
  memory.remember("api.example.org:443", "[2001:db8::7]:443");
  memory.remember("api.example.org:443", "proxy.example.org:443");  // not an IP address
  memory.remember("api.example.org:443", "10.0.0.9");               // no port
  memory.remember("api.example.org", "10.0.0.9:443");               // the key has no port
  memory.remember("10.0.0.9:443", "10.0.0.9:443");                  // an address dialled as itself
  memory.remember("[2001:db8::7]:443", "[2001:db8::7]:443");
  EXPECT_EQ(memory.recall("api.example.org:443"), Addresses{"[2001:db8::7]:443"});
  EXPECT_EQ(memory.recall("10.0.0.9:443"), Addresses{});
  EXPECT_EQ(memory.recall("[2001:db8::7]:443"), Addresses{});
}

// A host name that resolves only while the test pins it: the HTTP client's name cache holds the pin
// until it is dropped or replaced, exactly as a real name stops resolving or moves.
class NamePin {
 public:
  explicit NamePin(std::string key) : key_(std::move(key)) {}
  void PointAt(const std::string& ip) { Set({key_ + ":" + ip}); }
  void Drop() { Set({"-" + key_}); }
  std::function<std::vector<std::string>()> Resolver() {
    return [this] {
      std::lock_guard lock(mu_);
      return entries_;
    };
  }

 private:
  void Set(std::vector<std::string> entries) {
    std::lock_guard lock(mu_);
    entries_ = std::move(entries);
  }
  const std::string key_;
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// Host names pinned to loopback addresses that share one port: the backend's host at 127.0.0.1, which
// redirects /moved to another host at 127.0.0.2, and a proxy at 127.0.0.3 that carries any request
// to the backend. Only a connection made straight to the dialled host is remembered for it.
TEST(AddressMemoryDialTest, RemembersOnlyDirectConnections) {
  Backend backend;
  backend.Reply("GET", "/v1/regions", 200, R"({"regions":[]})");
  backend.Start();
  const int port = backend.port;
  const std::string key = "api.vantrel-test.invalid:" + std::to_string(port);
  const std::string otherKey = "other.vantrel-test.invalid:" + std::to_string(port);
  backend.Handle("GET", "/moved", [otherKey](const net::Request&, net::Response& res) {
    res.status = 302;
    res.Set("Location", "http://" + otherKey + "/v1/regions");
  });

  net::ServerOptions otherAddress;
  otherAddress.host = "127.0.0.2";
  otherAddress.port = port;
  auto other = net::HttpServer::Listen(
      [](net::Request&, net::Response& res) { res.SetBody(R"({"regions":[]})", "application/json"); }, otherAddress);
  ASSERT_TRUE(other.ok()) << other.error().text();

  devnet::ProxyOptions proxyOptions;
  proxyOptions.host = "127.0.0.3";
  proxyOptions.port = port;
  proxyOptions.dial = [](const std::string&, int targetPort, int cancel) {
    return devnet::DialTCP("127.0.0.1", targetPort, std::chrono::seconds(5), cancel);
  };
  auto proxy = devnet::Proxy::Start(proxyOptions);
  ASSERT_TRUE(proxy.ok()) << proxy.error().text();
  const std::string proxyUrl = "http://" + (*proxy)->address();

  struct Case {
    const char* name;
    std::string path;
    std::string proxy;  // "" for none
    Addresses remembered;
  };
  const Case cases[] = {
      {"direct", "/v1/regions", "", {"127.0.0.1:" + std::to_string(port)}},
      {"redirected to another host on the same port", "/moved", "", {}},
      {"through a proxy on the backend's port", "/v1/regions", proxyUrl, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::http::Options options;
    options.timeout = std::chrono::seconds(10);
    options.resolve = [&] { return std::vector<std::string>{key + ":127.0.0.1", otherKey + ":127.0.0.2"}; };
    options.proxy = [proxy = c.proxy](const std::string&) { return proxy; };
    Dialer dialer(options);
    base::http::Request request;
    request.url = "http://" + key + c.path;
    auto answer = dialer.Do(kBackground, request);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(dialer.memory().recall(key), c.remembered);
    EXPECT_EQ(dialer.memory().recall(otherKey), Addresses{});
  }
  EXPECT_EQ((*proxy)->carried(), 1);
}

class DialFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.Reply("GET", "/v1/regions", 200, R"({"regions":[{"id":"de"}]})");
    backend_.CloseEveryConnection();  // a reused connection would need no dial
    backend_.Start();
    key_ = "api.vantrel-test.invalid:" + std::to_string(backend_.port);
  }

  std::shared_ptr<Client> NewClient(NamePin& pin) {
    Options options;
    options.resolve = pin.Resolver();
    return testing::NewClient({"http://" + key_}, options);
  }

  Backend backend_;
  std::string key_;
};

TEST_F(DialFallbackTest, RememberedAddressServesWhenTheHostCannotBeDialled) {
  NamePin pin(key_);
  pin.PointAt("127.0.0.1");
  auto client = NewClient(pin);
  auto first = client->Regions(kBackground);
  ASSERT_TRUE(first.ok()) << first.error().text();

  // The name now leads to an address that refuses connections.
  pin.PointAt("127.0.0.2");
  auto moved = client->Regions(kBackground);
  ASSERT_TRUE(moved.ok()) << moved.error().text();

  // The name no longer resolves at all.
  pin.Drop();
  auto gone = client->Regions(kBackground);
  ASSERT_TRUE(gone.ok()) << gone.error().text();
  ASSERT_EQ(gone->size(), 1U);
  EXPECT_EQ((*gone)[0].ID, "de");

  // TLS and the Host header still name the host.
  const auto seen = backend_.Requests();
  ASSERT_EQ(seen.size(), 3U);
  for (const auto& request : seen) EXPECT_EQ(request.host, key_);
}

TEST_F(DialFallbackTest, ANewRunStartsWithAnEmptyMemory) {
  NamePin pin(key_);
  pin.PointAt("127.0.0.1");
  ASSERT_TRUE(NewClient(pin)->Regions(kBackground).ok());

  pin.Drop();
  auto fresh = NewClient(pin)->Regions(kBackground);
  ASSERT_FALSE(fresh.ok());
  const auto* network = fresh.error().As<base::http::NetworkError>();
  ASSERT_NE(network, nullptr) << fresh.error().text();
  EXPECT_EQ(network->kind, base::http::NetworkError::Kind::kResolve);
  EXPECT_EQ(fresh.error().text().rfind("api: ни один хост не ответил: Get ", 0), 0U) << fresh.error().text();
  EXPECT_EQ(backend_.Requests().size(), 1U);
}

TEST_F(DialFallbackTest, WithoutAMemoryTheFirstDialErrorStands) {
  NamePin pin(key_);
  pin.PointAt("127.0.0.2");
  auto refused = NewClient(pin)->Regions(kBackground);
  ASSERT_FALSE(refused.ok());
  const auto* network = refused.error().As<base::http::NetworkError>();
  ASSERT_NE(network, nullptr) << refused.error().text();
  EXPECT_EQ(network->kind, base::http::NetworkError::Kind::kRefused);
  EXPECT_NE(refused.error().text().find("connect: connection refused"), std::string::npos) << refused.error().text();
  EXPECT_TRUE(backend_.Requests().empty());
}

}  // namespace
}  // namespace vantrel::api
