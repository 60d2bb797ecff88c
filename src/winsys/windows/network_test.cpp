// Wine answers NotifyAddrChange at once without a change, so the watcher runs here against a
// stand-in for the two notification calls; the adapter-buffer rule against a stand-in for
// GetAdaptersAddresses, and once against the real call.
#include "winsys/windows/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel::winsys {
namespace {

using namespace std::chrono_literals;

// ---- The notification calls -------------------------------------------------------------------

// The state behind the stand-in calls, one test at a time (the calls are plain function pointers).
struct FakeNotifier {
  // Guards the fields below while a watcher runs; tests set them up before starting it.
  std::mutex mu;
  std::condition_variable changed;
  int requests = 0;
  int cancels = 0;
  int changesToReport = 0;       // requests that complete at once, as after a change
  DWORD failWith = NO_ERROR;     // the answer of every request when set
  OVERLAPPED* pending = nullptr;  // the request waiting for a change
  bool inCallback = false;
  bool requestedDuringCallback = false;
  // Runs inside the next request before it is registered.
  std::function<void(std::unique_lock<std::mutex>&)> beforeRegistering;

  template <class Predicate>
  bool WaitUntil(Predicate predicate) {
    // The predicate runs under the mutex. After ten seconds without success this returns false, so
    // a test can report the failure instead of hanging here.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, predicate);
  }
};

// The fakes have the system calls' signatures, with no room for a state pointer, so they reach the
// current test's state through this.
FakeNotifier* fake = nullptr;

DWORD WINAPI FakeNotifyAddrChange(HANDLE* handle, OVERLAPPED* overlapped) {
  std::unique_lock lock(fake->mu);
  ++fake->requests;
  // Once set it stays set, so a single request made during a callback is still visible at the end
  // of the test.
  fake->requestedDuringCallback |= fake->inCallback;
  fake->changed.notify_all();
  if (fake->failWith != NO_ERROR) return fake->failWith;
  if (handle == nullptr || overlapped == nullptr || overlapped->hEvent == nullptr) return ERROR_INVALID_PARAMETER;
  // Taken out before it runs, so it acts on one request only. It receives the lock because it may
  // have to release it for the cancel call, which needs the same mutex.
  if (auto before = std::exchange(fake->beforeRegistering, nullptr)) before(lock);
  if (fake->changesToReport > 0) {
    --fake->changesToReport;
    ::SetEvent(overlapped->hEvent);
  } else {
    fake->pending = overlapped;
  }
  fake->changed.notify_all();
  // Also the answer when the event is already set: the watcher learns of completion from the
  // event, not from this value.
  return ERROR_IO_PENDING;
}

// Completes the waiting request, as the system does; nothing to do when none waits.
BOOL WINAPI FakeCancelIPChangeNotify(OVERLAPPED* overlapped) {
  std::lock_guard lock(fake->mu);
  ++fake->cancels;
  // With no request waiting, `pending` is null and matches no real OVERLAPPED, so the call is
  // counted but signals nothing.
  const bool cancelled = fake->pending == overlapped;
  if (cancelled) {
    fake->pending = nullptr;
    ::SetEvent(overlapped->hEvent);
  }
  fake->changed.notify_all();
  return cancelled;
}

class WatchNetworkChangesTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = &notifier_; }
  void TearDown() override {
    // The watcher's threads call the fakes, so they must have ended before the pointer is cleared.
    if (watcher_.joinable()) watcher_.join();
    fake = nullptr;
  }

  void Start() {
    watcher_ = watchAddressChanges(ctx_, [this] { Changed(); },
                                   AddressChangeCalls{FakeNotifyAddrChange, FakeCancelIPChangeNotify});
    ASSERT_TRUE(watcher_.joinable());
  }

  // Marks the time spent in the callback. The mutex is released in between, since a request made
  // meanwhile needs it to notice the mark.
  void Changed() {
    {
      std::lock_guard lock(notifier_.mu);
      notifier_.inCallback = true;
      ++callbacks_;
    }
    std::this_thread::yield();  // room for a wrong early request to show
    std::lock_guard lock(notifier_.mu);
    notifier_.inCallback = false;
    notifier_.changed.notify_all();
  }

  FakeNotifier notifier_;
  std::pair<base::Context, base::CancelFunc> cancellable_ = base::WithCancel(base::Context::Background());
  // Bound to the pair above, which therefore has to be declared first.
  base::Context& ctx_ = cancellable_.first;
  base::CancelFunc& cancel_ = cancellable_.second;
  int callbacks_ = 0;  // under notifier_.mu
  std::thread watcher_;
};

TEST_F(WatchNetworkChangesTest, OneCallbackPerChangeUntilTheContextEndsDuringTheWait) {
  // Requests 1 to 3 complete at once and each leads to a callback; request 4 finds no change left
  // and stays pending until the cancel, hence 3 callbacks and 4 requests.
  notifier_.changesToReport = 3;
  Start();
  // Waiting for the pending request makes the context end during the wait, not before the request.
  ASSERT_TRUE(notifier_.WaitUntil([&] { return notifier_.pending != nullptr; }));
  cancel_();
  // After the join no other thread touches the counters, so they are read without the mutex.
  watcher_.join();

  EXPECT_EQ(callbacks_, 3);
  EXPECT_EQ(notifier_.requests, 4);
  EXPECT_FALSE(notifier_.requestedDuringCallback);
  EXPECT_EQ(notifier_.pending, nullptr) << "the waiting request was cancelled";
}

TEST_F(WatchNetworkChangesTest, AFailedRequestEndsTheWatcher) {
  // The watcher returns on this answer before it waits, so there is neither a retry nor a
  // callback.
  notifier_.failWith = ERROR_NOT_SUPPORTED;
  Start();
  watcher_.join();
  EXPECT_EQ(notifier_.requests, 1);
  EXPECT_EQ(callbacks_, 0);
}

// The canceller runs when the context ends; a request made just after that must not wait forever.
TEST_F(WatchNetworkChangesTest, AContextEndingJustBeforeTheRequestStillStopsIt) {
  // Runs inside the first request. The mutex is given up so that the canceller's thread can make
  // its cancel call, which finds nothing pending; only then is the request registered. The
  // watcher's own check after the request has to make the second cancel, the one that completes
  // it.
  notifier_.beforeRegistering = [&](std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    cancel_();
    lock.lock();
    notifier_.changed.wait(lock, [&] { return notifier_.cancels > 0; });  // nothing to cancel yet
  };
  Start();
  // More than one cancel is required because the first came too early; a null `pending` alone
  // would also hold before the request was registered.
  const bool stopped = notifier_.WaitUntil([&] { return notifier_.requests == 1 && notifier_.pending == nullptr &&
                                                        notifier_.cancels > 1; });
  EXPECT_TRUE(stopped);
  // Without this a failure would leave the watcher waiting and the join below would hang.
  if (!stopped) {
    std::lock_guard lock(notifier_.mu);
    if (notifier_.pending != nullptr) ::SetEvent(notifier_.pending->hEvent);  // lets the watcher end
  }
  watcher_.join();
  EXPECT_EQ(callbacks_, 0);
}

// Only requests are checked: whether the canceller still calls cancel depends on which comes
// first, its thread noticing the ended context or the watcher finishing.
TEST_F(WatchNetworkChangesTest, NothingIsAskedForAfterTheContextEnded) {
  cancel_();
  Start();
  watcher_.join();
  EXPECT_EQ(notifier_.requests, 0);
}

TEST(WatchNetworkChangesWithoutCallbackTest, StartsNoWatcher) {
  EXPECT_FALSE(watchAddressChanges(base::Context::Background(), nullptr, AddressChangeCalls{}).joinable());
}

// ---- The adapter list -------------------------------------------------------------------------

// Adapter records linked in storage of their own, and the stand-in call that hands them out.
struct FakeAdapter {
  const wchar_t* name;
  IF_OPER_STATUS status;
  IFTYPE type;
  // Each flag gives the adapter a list of one entry or none, so the counts in its record are 1 or
  // 0.
  bool gateway;
  bool address;
};

struct FakeAdapterCall {
  std::vector<IP_ADAPTER_ADDRESSES> adapters;
  IP_ADAPTER_GATEWAY_ADDRESS_LH gateway{};
  IP_ADAPTER_UNICAST_ADDRESS_LH unicast{};
  int overflows = 0;               // calls answered with ERROR_BUFFER_OVERFLOW before success
  ULONG failWith = NO_ERROR;       // the answer of every call when set
  std::vector<ULONG> sizes;        // the buffer size of each call
  bool wrongArguments = false;

  // All records are allocated before any is linked, so the Next pointers stay valid. They and the
  // address pointers refer into this object, which must not be copied or moved after the call.
  void Set(const std::vector<FakeAdapter>& list) {
    adapters.assign(list.size(), IP_ADAPTER_ADDRESSES{});
    for (size_t i = 0; i < list.size(); ++i) {
      IP_ADAPTER_ADDRESSES& adapter = adapters[i];
      adapter.Length = sizeof(adapter);
      adapter.FriendlyName = const_cast<wchar_t*>(list[i].name);
      adapter.Description = const_cast<wchar_t*>(L"Fake adapter");
      adapter.OperStatus = list[i].status;
      adapter.IfType = list[i].type;
      adapter.FirstGatewayAddress = list[i].gateway ? &gateway : nullptr;
      adapter.FirstUnicastAddress = list[i].address ? &unicast : nullptr;
      adapter.Next = i + 1 < list.size() ? &adapters[i + 1] : nullptr;
    }
  }
};

FakeAdapterCall* fakeAdapters = nullptr;

// Repeats the flags of network.cpp, whose constant is local to that file; a change there has to be
// made here too.
constexpr ULONG kExpectedFlags =
    GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_GATEWAYS;

ULONG WINAPI FakeGetAdaptersAddresses(ULONG family, ULONG flags, void* reserved, IP_ADAPTER_ADDRESSES* buffer,
                                      ULONG* size) {
  fakeAdapters->wrongArguments |= family != AF_UNSPEC || flags != kExpectedFlags || reserved != nullptr;
  // Noted before an overflow raises it, so `sizes` holds what the caller offered.
  fakeAdapters->sizes.push_back(*size);
  if (fakeAdapters->failWith != NO_ERROR) return fakeAdapters->failWith;
  if (fakeAdapters->overflows > 0) {
    --fakeAdapters->overflows;
    *size += 10000;  // the list grew meanwhile
    return ERROR_BUFFER_OVERFLOW;
  }
  if (fakeAdapters->adapters.empty()) return ERROR_NO_DATA;
  // Only the first record goes into the caller's buffer; its Next still points into `adapters`,
  // where the walk continues.
  std::memcpy(buffer, fakeAdapters->adapters.data(), sizeof(IP_ADAPTER_ADDRESSES));
  return NO_ERROR;
}

class AdapterAddressesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeAdapters = &call_;
    call_.Set({{L"Ethernet", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, true, true}});
  }
  void TearDown() override { fakeAdapters = nullptr; }
  FakeAdapterCall call_;
};

TEST_F(AdapterAddressesTest, AsksAgainWithTheSizeTheSystemNeeds) {
  // 15000 and 25000 overflow, each adding 10000, and the third call succeeds with 35000.
  call_.overflows = 2;
  auto adapters = adapterAddresses(FakeGetAdaptersAddresses);
  ASSERT_TRUE(adapters.ok()) << adapters.error().text();
  EXPECT_EQ(call_.sizes, (std::vector<ULONG>{15000, 25000, 35000}));
  EXPECT_FALSE(call_.wrongArguments);
  ASSERT_EQ(adapters->size(), 1u);
  const AdapterRecord& ethernet = adapters->front();
  EXPECT_EQ(ethernet.friendlyName, "Ethernet");
  EXPECT_EQ(ethernet.description, "Fake adapter");
  EXPECT_TRUE(ethernet.up);
  EXPECT_FALSE(ethernet.loopback);
  EXPECT_EQ(ethernet.gateways, 1);
  EXPECT_EQ(ethernet.unicastAddresses, 1);
}

TEST_F(AdapterAddressesTest, GivesUpAfterFourCalls) {
  // A fifth call would succeed, so an error here shows that the limit holds.
  call_.overflows = 4;
  auto adapters = adapterAddresses(FakeGetAdaptersAddresses);
  ASSERT_FALSE(adapters.ok());
  ASSERT_NE(adapters.error().As<base::SysError>(), nullptr);
  EXPECT_EQ(adapters.error().As<base::SysError>()->code, ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(call_.sizes.size(), 4u);
}

TEST_F(AdapterAddressesTest, AListThatCannotBeReadCountsAsANetwork) {
  // An error other than an overflow is not retried, hence the single call, and the answer is still
  // true.
  call_.failWith = ERROR_NOT_SUPPORTED;
  EXPECT_TRUE(hasUnderlyingNetwork("VantrelVPN", FakeGetAdaptersAddresses));
  EXPECT_EQ(call_.sizes.size(), 1u);
}

TEST_F(AdapterAddressesTest, UnderlyingNetworkOverTheSystemsRecords) {
  // Loopback and own adapter are up with a gateway and an address, so only the type and the name
  // can rule them out. The last two adapters each lack one thing: being up, or a gateway.
  const FakeAdapter loopback{L"Loopback Pseudo-Interface 1", IfOperStatusUp, IF_TYPE_SOFTWARE_LOOPBACK, true, true};
  const FakeAdapter own{L"VantrelVPN", IfOperStatusUp, IF_TYPE_PROP_VIRTUAL, true, true};
  const FakeAdapter ethernet{L"Ethernet", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, true, true};
  const FakeAdapter ethernetDown{L"Ethernet", IfOperStatusDown, IF_TYPE_ETHERNET_CSMACD, true, true};
  const FakeAdapter wifiNoGateway{L"Wi-Fi", IfOperStatusUp, IF_TYPE_IEEE80211, false, true};
  struct Case {
    const char* name;
    std::vector<FakeAdapter> adapters;
    bool expected;
  };
  const Case cases[] = {
      {"loopback and own only", {loopback, own}, false},
      {"ethernet up", {loopback, own, ethernet}, true},
      {"ethernet down", {loopback, ethernetDown, own}, false},
      {"wi-fi without a gateway", {wifiNoGateway, own}, false},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure inside the loop.
    SCOPED_TRACE(c.name);
    call_.Set(c.adapters);
    EXPECT_EQ(hasUnderlyingNetwork("VantrelVPN", FakeGetAdaptersAddresses), c.expected);
  }
}

// Checks flags, buffer and record walk against the real system, which must have at least one
// adapter.
TEST(AdapterAddressesSystemTest, TheRealListReads) {
  auto adapters = adapterAddresses(::GetAdaptersAddresses);
  ASSERT_TRUE(adapters.ok()) << adapters.error().text();
  EXPECT_FALSE(adapters->empty());
}

}  // namespace
}  // namespace vantrel::winsys
