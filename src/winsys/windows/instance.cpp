// One instance per logon session: a named mutex in the session's namespace decides which start is
// the first, and the first keeps a hidden top-level window on a thread of its own that receives the
// show-window message a later start broadcasts (a broadcast reaches top-level windows only, so a
// message-only window would never see it). The window is titled with the instance name: through it
// a later start finds the first one's process and lets it take the foreground.
#include "winsys/windows/instance.h"

#include <sddl.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/utf16.h"
#include "base/win32.h"
#include "winsys/winsys.h"

namespace vantrel::winsys {

using base::UniqueHandle;

namespace {

constexpr std::string_view kMutexNamespace = "Local\\";
// Everyone may only wait on the mutex and query it; the low integrity label with no-write-up lets
// processes of any integrity level of this session see it without changing it.
constexpr const wchar_t* kMutexSecurity = L"D:(A;;0x00100001;;;WD)S:(ML;;NW;;;LW)";
constexpr const wchar_t* kShowWindowMessageName = L"VantrelVPN.ShowWindow";
constexpr const wchar_t* kListenerClass = L"VantrelVPN.InstanceListener";
// Posted by the release to end the listener's window and thread.
constexpr UINT kStopListening = WM_APP + 1;

// The named mutex, or none when it exists already or cannot be made.
UniqueHandle CreateInstanceMutex(const std::wstring& name) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kMutexSecurity, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    descriptor = nullptr;  // the system's default security then
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  ::SetLastError(ERROR_SUCCESS);
  UniqueHandle mutex(::CreateMutexW(descriptor != nullptr ? &attributes : nullptr, FALSE, name.c_str()));
  const DWORD created = ::GetLastError();
  ::LocalFree(descriptor);
  if (!mutex || created == ERROR_ALREADY_EXISTS) return {};
  return mutex;
}

// The listener window's procedure; its extra data points at the show callback.
LRESULT CALLBACK ListenerProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  const UINT show = showWindowMessage();
  if (show != 0 && message == show) {
    const auto* showWindow = reinterpret_cast<const std::function<void()>*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // On a thread of its own: the callback may take its time, or give the instance up.
    if (showWindow != nullptr && *showWindow) std::thread(*showWindow).detach();
    return 0;
  }
  if (message == kStopListening) {
    ::DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// Registers the listener's window class once: no error, or the system's error code of that one try.
DWORD RegisterListenerClass() {
  static const DWORD failure = [] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = ListenerProcedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kListenerClass;
    return ::RegisterClassExW(&windowClass) != 0 ? ERROR_SUCCESS : ::GetLastError();
  }();
  return failure;
}

// The hidden window that turns show-window messages into calls of the show callback, with its
// message loop on a thread of its own.
class ShowListener {
 public:
  // The window is titled `name`, so that a later start can find the instance's process.
  ShowListener(std::wstring name, std::function<void()> showWindow)
      : name_(std::move(name)), showWindow_(std::move(showWindow)) {}
  ShowListener(const ShowListener&) = delete;
  ShowListener& operator=(const ShowListener&) = delete;
  ~ShowListener() { Stop(); }

  // Returns once the window exists, or with the reason it could not be made.
  base::Error Start() {
    if (const DWORD failure = RegisterListenerClass()) {
      return base::SysErrorf(static_cast<int>(failure), "RegisterClassExW");
    }
    std::promise<base::Error> created;
    std::future<base::Error> started = created.get_future();
    thread_ = std::thread([this, created = std::move(created)]() mutable { Run(created); });
    base::Error err = started.get();
    if (err) thread_.join();
    return err;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    ::PostMessageW(window_, kStopListening, 0, 0);
    thread_.join();
  }

 private:
  void Run(std::promise<base::Error>& created) {
    // Top-level, never shown: broadcasts reach it, the person never sees it.
    window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kListenerClass, name_.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr,
                                nullptr, ::GetModuleHandleW(nullptr), &showWindow_);
    if (window_ == nullptr) {
      created.set_value(base::LastSystemError("CreateWindowExW"));
      return;
    }
    AllowShowWindowMessage(window_);
    created.set_value({});
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  }

  std::wstring name_;
  std::function<void()> showWindow_;  // the window reads it through its creation parameter
  HWND window_ = nullptr;
  std::thread thread_;
};

// The taken instance. It keeps itself alive until Release() or the end of the process, whatever
// becomes of the InstanceLock, as the held mutex handle would on its own.
class TakenInstance : public std::enable_shared_from_this<TakenInstance> {
 public:
  TakenInstance(UniqueHandle mutex, std::unique_ptr<ShowListener> listener)
      : mutex_(std::move(mutex)), listener_(std::move(listener)) {}

  void Hold() { self_ = shared_from_this(); }

  void Release() {
    std::call_once(released_, [this] {
      // No window answers for an instance that has been given up.
      listener_.reset();
      mutex_.reset();
      self_.reset();  // the caller holds another reference
    });
  }

 private:
  UniqueHandle mutex_;
  std::unique_ptr<ShowListener> listener_;
  std::once_flag released_;
  std::shared_ptr<TakenInstance> self_;
};

InstanceLock First() { return InstanceLock{.first = true}; }
InstanceLock Second() { return InstanceLock{.first = false}; }

}  // namespace

UINT showWindowMessage() {
  static const UINT message = ::RegisterWindowMessageW(kShowWindowMessageName);
  return message;
}

void AllowShowWindowMessage(HWND window) {
  const UINT message = showWindowMessage();
  if (window == nullptr || message == 0) return;
  ::ChangeWindowMessageFilterEx(window, message, MSGFLT_ALLOW, nullptr);
}

InstanceLock SingleInstance(std::string_view name, std::function<void()> showWindow) {
  auto mutexName = base::ToUTF16(std::string(kMutexNamespace) + std::string(name));
  if (!mutexName.ok()) return First();  // a name no mutex can have guards nothing
  UniqueHandle mutex = CreateInstanceMutex(*mutexName);
  if (!mutex) return Second();

  // Without the window this stays the first instance; a later start just cannot bring it forward.
  auto listener = std::make_unique<ShowListener>(mutexName->substr(kMutexNamespace.size()), std::move(showWindow));
  if (base::Error err = listener->Start()) {
    base::log::Printf("winsys: повторный запуск не сможет показать окно: %v", {err});
    listener.reset();
  }
  auto taken = std::make_shared<TakenInstance>(std::move(mutex), std::move(listener));
  taken->Hold();
  return InstanceLock{.first = true, .release = [taken] { taken->Release(); }};
}

DWORD runningInstanceProcess(std::string_view name) {
  auto title = base::ToUTF16(name);
  if (!title.ok()) return 0;
  const HWND listener = ::FindWindowW(kListenerClass, title->c_str());
  DWORD process = 0;
  if (listener != nullptr) ::GetWindowThreadProcessId(listener, &process);
  return process;
}

// The message is one for every instance name: the system registers it under its own name.
void askRunningInstanceToShowWindow(std::string_view name, const HandOverCalls& calls) {
  const UINT message = showWindowMessage();
  if (message == 0) return;
  const DWORD running = runningInstanceProcess(name);
  calls.allowSetForegroundWindow(running != 0 ? running : ASFW_ANY);
  calls.postMessage(HWND_BROADCAST, message, 0, 0);
}

void AskRunningInstanceToShowWindow(std::string_view name) { askRunningInstanceToShowWindow(name, HandOverCalls{}); }

}  // namespace vantrel::winsys
