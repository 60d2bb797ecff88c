// Network observation on Windows: the IP helper's address-change notification and adapter list.
#include "winsys/windows/network.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/utf16.h"
#include "base/win32.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {

using base::UniqueHandle;

namespace {

// The gateways must be asked for, or ToRecord would count none; the skipped lists are ones it does
// not read.
constexpr ULONG kAdapterFlags =
    GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_GATEWAYS;
constexpr ULONG kFirstAdapterBuffer = 15000;
// Bounds the retries when the list keeps outgrowing the buffer; the last overflow is then returned
// as the error.
constexpr int kAdapterCalls = 4;

// ---- Watching ---------------------------------------------------------------------------------

// A thread that runs `cancel` when the context ends before the owner is done with it.
class Canceller {
 public:
  Canceller(const base::Context& ctx, std::function<void()> cancel)
      : thread_([this, ctx, cancel = std::move(cancel)] { Run(ctx, cancel); }) {}
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;
  // Setting the flag under the mutex keeps the wake-up from being lost between the thread's check
  // and its wait. The join means `cancel` is not running, and will not run, once the destructor
  // returns.
  ~Canceller() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    finished_changed_.notify_all();
    thread_.join();
  }

 private:
  void Run(const base::Context& ctx, const std::function<void()>& cancel) {
    std::unique_lock lock(mu_);
    // Wakes for the owner's finish or for the context's stop token, and returns the flag. If both
    // have happened the finish wins and nothing is cancelled.
    if (finished_changed_.wait(lock, ctx.StopToken(), [this] { return finished_; })) return;
    lock.unlock();
    cancel();
  }

  std::mutex mu_;
  std::condition_variable_any finished_changed_;
  bool finished_ = false;
  std::thread thread_;  // last: it starts once the rest exists
};

// One overlapped request at a time: ask, wait on the event, call back, ask again. It ends when the
// context does, or without a callback when the event, a request or the wait fails.
void WatchAddressTable(const base::Context& ctx, const std::function<void()>& changed, AddressChangeCalls calls) {
  // Manual reset, so the event stays signalled until the loop clears it before the next request.
  const UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  // Declared after the event and the OVERLAPPED, so it is destroyed first: its thread is joined
  // while the structure it may cancel still exists.
  const Canceller canceller(ctx, [&] { calls.cancelIPChangeNotify(&overlapped); });
  while (!ctx.Done()) {
    HANDLE unused = nullptr;
    const DWORD requested = calls.notifyAddrChange(&unused, &overlapped);
    if (requested != NO_ERROR && requested != ERROR_IO_PENDING) return;
    // The context may have ended just before the request, when the canceller had nothing to cancel.
    if (ctx.Done()) calls.cancelIPChangeNotify(&overlapped);
    if (::WaitForSingleObject(event.get(), INFINITE) != WAIT_OBJECT_0) return;
    // A cancelled request signals the event just as a change does; only the context tells them
    // apart. A change that arrives as the context ends is dropped.
    if (ctx.Done()) return;
    ::ResetEvent(event.get());
    changed();  // the next change is asked for once this returns
  }
}

// ---- Adapters ---------------------------------------------------------------------------------

// The adapter list in storage aligned for its records.
base::Result<std::vector<ULONGLONG>> AdapterList(GetAdaptersAddressesCall call) {
  ULONG bytes = kFirstAdapterBuffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int calls = 0; calls < kAdapterCalls; ++calls) {
    // Rounds up to whole 8-byte elements: 15000 bytes give 1875, 15001 would give 1876.
    std::vector<ULONGLONG> buffer((bytes + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG));
    result = call(AF_UNSPEC, kAdapterFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &bytes);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_BUFFER_OVERFLOW) break;  // else `bytes` is the size the system needs now
  }
  return base::SysErrorf(static_cast<int>(result), "GetAdaptersAddresses");
}

// Works for the system's address lists linked through Next; a null head counts as 0.
template <class Entry>
int CountEntries(const Entry* first) {
  int count = 0;
  for (const Entry* entry = first; entry != nullptr; entry = entry->Next) ++count;
  return count;
}

std::string Text(const wchar_t* text) { return text != nullptr ? base::FromUTF16(text) : std::string(); }

AdapterRecord ToRecord(const IP_ADAPTER_ADDRESSES& adapter) {
  return AdapterRecord{
      .friendlyName = Text(adapter.FriendlyName),
      .description = Text(adapter.Description),
      .up = adapter.OperStatus == IfOperStatusUp,
      .loopback = adapter.IfType == IF_TYPE_SOFTWARE_LOOPBACK,
      .gateways = CountEntries(adapter.FirstGatewayAddress),
      .unicastAddresses = CountEntries(adapter.FirstUnicastAddress),
  };
}

}  // namespace

std::thread watchAddressChanges(const base::Context& ctx, std::function<void()> changed, AddressChangeCalls calls) {
  if (!changed) return {};
  // The thread gets its own copies of the context, callback and calls, so it does not depend on
  // the caller's variables.
  return std::thread([ctx, changed = std::move(changed), calls] { WatchAddressTable(ctx, changed, calls); });
}

base::Result<std::vector<AdapterRecord>> adapterAddresses(GetAdaptersAddressesCall call) {
  auto list = AdapterList(call);
  if (!list.ok()) return list.error();
  std::vector<AdapterRecord> adapters;
  // The records link to each other by pointers into the list's storage, so they are copied out
  // while `list` is alive.
  for (const auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list->data()); adapter != nullptr;
       adapter = adapter->Next) {
    adapters.push_back(ToRecord(*adapter));
  }
  return adapters;
}

bool hasUnderlyingNetwork(std::string_view ownAdapter, GetAdaptersAddressesCall call) {
  auto adapters = adapterAddresses(call);
  // A failed look must never hold a reconnection back.
  if (!adapters.ok()) return true;
  return anyUnderlyingNetwork(*adapters, ownAdapter);
}

void WatchNetworkChanges(const base::Context& ctx, std::function<void()> changed) {
  std::thread watcher = watchAddressChanges(ctx, std::move(changed), AddressChangeCalls{});
  // Without a callback the thread is empty, and detaching an empty thread throws. A detached
  // watcher is ended by its context or by a failed request.
  if (watcher.joinable()) watcher.detach();
}

bool HasUnderlyingNetwork(std::string_view ownAdapter) {
  return hasUnderlyingNetwork(ownAdapter, ::GetAdaptersAddresses);
}

}  // namespace vantrel::winsys
