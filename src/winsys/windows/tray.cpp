// The tray on Windows: a notification-area icon owned by a hidden window whose message loop runs on
// a thread of its own, so that the icon answers while the window's thread is busy.
//
// The process has at most one tray. It sits in a process-wide slot, through which the window
// procedure finds it. Menu callbacks and the click action run on fresh threads: a slow one must not
// freeze the icon.
#include "winsys/windows/tray.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cwchar>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/utf16.h"
#include "base/win32.h"
#include "winsys/windows/icon.h"

namespace vantrel::winsys {
namespace {

constexpr wchar_t kWindowClass[] = L"VantrelVPNTrayWindow";
constexpr UINT kIconId = 1;
constexpr UINT kIconMessage = WM_USER + 1;   // the icon's mouse events
constexpr UINT kCloseMessage = WM_USER + 2;  // posted by Close
constexpr UINT kFirstCommand = 1000;
constexpr UINT kShowFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
constexpr UINT kMenuFlags = TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | TPM_RETURNCMD;

// The full current layouts; an older, shorter record would lose the balloon fields.
static_assert(sizeof(NOTIFYICONDATAW) == 976);
static_assert(sizeof(WNDCLASSEXW) == 80);

// Registered once; zero when the system refused.
std::atomic<UINT> taskbarCreated{0};

void RunDetached(std::function<void()> fn) {
  if (fn) std::thread(std::move(fn)).detach();
}

// The text in a fixed UTF-16 field with its terminating zero, cut to the field (in UTF-16 units). A
// text the system cannot take leaves the field as it was.
template <size_t N>
void CopyUTF16(wchar_t (&field)[N], std::string_view text) {
  base::Result<std::wstring> wide = base::ToUTF16(text);
  if (!wide.ok()) return;
  const size_t units = std::min(wide->size(), N - 1);
  std::wmemcpy(field, wide->data(), units);
  field[units] = L'\0';
}

LRESULT CALLBACK TrayWndProc(HWND wnd, UINT message, WPARAM wParam, LPARAM lParam);

// Everything of one tray; the tray thread, the slot and the Tray handle share it.
class TrayState {
 public:
  TrayState(TrayOptions options, const TrayTimings& timings, NotifyIconCall notifyIcon)
      : options_(std::move(options)), timings_(timings), notifyIcon_(std::move(notifyIcon)) {}

  // The tray thread, from set-up to teardown; reports the set-up on AwaitReady.
  void Run();
  base::Error AwaitReady() { return readyResult_.get(); }

  void SetTooltip(std::string text);
  void Notify(const std::string& title, const std::string& text, bool warning);
  void Close();

  // The window procedure's part for this tray's messages; false for a message that is not ours.
  bool Handle(UINT message, WPARAM wParam, LPARAM lParam);

 private:
  base::Error SetUp();
  void Loop();
  void TearDown();
  void MarkStopped();
  NOTIFYICONDATAW BaseData(UINT flags);
  void ShowIcon(DWORD message);
  void ShowMenu();
  std::function<void()> CommandAction(UINT command);

  TrayOptions options_;  // the tooltip under mu_
  const TrayTimings timings_;
  const NotifyIconCall notifyIcon_;
  std::promise<base::Error> ready_;
  std::future<base::Error> readyResult_ = ready_.get_future();

  std::mutex mu_;
  HWND wnd_ = nullptr;
  HICON icon_ = nullptr;
  std::map<UINT, std::function<void()>> commands_;  // the menu shown last, by command number

  // Only the tray thread uses these.
  HINSTANCE module_ = nullptr;
  bool classRegistered_ = false;

  std::mutex stoppedMu_;
  std::condition_variable stoppedCv_;
  bool stopped_ = false;
};

// The process's one tray. Never destroyed: a window procedure may still run while the process exits.
class Slot {
 public:
  static Slot& Get() {
    static Slot* const slot = new Slot;
    return *slot;
  }

  bool Take(std::shared_ptr<TrayState> tray) {
    std::lock_guard lock(mu_);
    if (current_) return false;
    current_ = std::move(tray);
    return true;
  }
  // Empties the slot when `tray` still holds it: a later tray may hold it already.
  void Release(const TrayState* tray) {
    std::lock_guard lock(mu_);
    if (current_.get() == tray) current_.reset();
  }
  std::shared_ptr<TrayState> Current() {
    std::lock_guard lock(mu_);
    return current_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<TrayState> current_;
};

void TrayState::Run() {
  if (base::Error err = SetUp()) {
    TearDown();  // before the report: a tray made right after it registers the class again
    ready_.set_value(std::move(err));
  } else {
    ready_.set_value({});
    Loop();
    ShowIcon(NIM_DELETE);
    TearDown();
  }
  MarkStopped();
}

base::Error TrayState::SetUp() {
  if (taskbarCreated.load() == 0) taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  if (!::GetModuleHandleExW(0, nullptr, &module_)) return base::LastSystemError("winsys: GetModuleHandleExW");

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &TrayWndProc;
  windowClass.hInstance = module_;
  windowClass.lpszClassName = kWindowClass;
  if (::RegisterClassExW(&windowClass) == 0) return base::LastSystemError("winsys: RegisterClassExW");
  classRegistered_ = true;

  // A hidden top-level window: a message-only one would not hear the "TaskbarCreated" broadcast.
  HWND wnd = ::CreateWindowExW(0, kWindowClass, kWindowClass, 0, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, nullptr, nullptr,
                               module_, nullptr);
  if (wnd == nullptr) return base::LastSystemError("winsys: CreateWindowExW");
  {
    std::lock_guard lock(mu_);
    wnd_ = wnd;
  }
  // Explorer runs without elevation; its broadcast would not reach an elevated client otherwise.
  if (const UINT restarted = taskbarCreated.load(); restarted != 0) {
    ::ChangeWindowMessageFilterEx(wnd, restarted, MSGFLT_ALLOW, nullptr);
  }

  if (!options_.IconPNG.empty()) {
    base::Result<HICON> icon =
        createIcon(options_.IconPNG, systemMetric(SM_CXSMICON), systemMetric(SM_CYSMICON));
    if (icon.ok()) {
      std::lock_guard lock(mu_);
      icon_ = *icon;
    }
  }

  NOTIFYICONDATAW data = BaseData(kShowFlags);
  if (!notifyIcon_(NIM_ADD, &data)) return base::LastSystemError("winsys: Shell_NotifyIconW");
  return {};
}

void TrayState::Loop() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

// The system frees neither the class nor the icon when the thread ends.
void TrayState::TearDown() {
  HWND wnd = nullptr;
  HICON icon = nullptr;
  {
    std::lock_guard lock(mu_);
    wnd = std::exchange(wnd_, nullptr);
    icon = std::exchange(icon_, nullptr);
  }
  if (wnd != nullptr) ::DestroyWindow(wnd);
  if (classRegistered_) ::UnregisterClassW(kWindowClass, module_);
  if (icon != nullptr) ::DestroyIcon(icon);
}

void TrayState::MarkStopped() {
  std::lock_guard lock(stoppedMu_);
  stopped_ = true;
  stoppedCv_.notify_all();
}

NOTIFYICONDATAW TrayState::BaseData(UINT flags) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.uID = kIconId;
  data.uCallbackMessage = kIconMessage;
  data.uFlags = flags;
  std::lock_guard lock(mu_);
  data.hWnd = wnd_;
  data.hIcon = icon_;
  CopyUTF16(data.szTip, options_.Tooltip);
  return data;
}

// NIM_ADD shows the icon again after Explorer restarted; the other messages need nothing but the base.
void TrayState::ShowIcon(DWORD message) {
  NOTIFYICONDATAW data = BaseData(message == NIM_ADD ? kShowFlags : 0);
  notifyIcon_(message, &data);
}

void TrayState::SetTooltip(std::string text) {
  {
    std::lock_guard lock(mu_);
    options_.Tooltip = std::move(text);
  }
  NOTIFYICONDATAW data = BaseData(NIF_TIP);
  notifyIcon_(NIM_MODIFY, &data);
}

void TrayState::Notify(const std::string& title, const std::string& text, bool warning) {
  NOTIFYICONDATAW data = BaseData(NIF_INFO);
  CopyUTF16(data.szInfoTitle, title);
  CopyUTF16(data.szInfo, text);
  data.dwInfoFlags = warning ? NIIF_WARNING : NIIF_INFO;
  notifyIcon_(NIM_MODIFY, &data);
}

void TrayState::Close() {
  HWND wnd = nullptr;
  {
    std::lock_guard lock(mu_);
    wnd = wnd_;
  }
  if (wnd != nullptr) ::PostMessageW(wnd, kCloseMessage, 0, 0);
  {
    std::unique_lock lock(stoppedMu_);
    stoppedCv_.wait_for(lock, timings_.close_wait, [this] { return stopped_; });
  }
  Slot::Get().Release(this);
}

bool TrayState::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != 0 && message == taskbarCreated.load()) {
    ShowIcon(NIM_ADD);
    return true;
  }
  switch (message) {
    case WM_COMMAND:
      RunDetached(CommandAction(LOWORD(wParam)));
      return true;
    case kIconMessage:
      switch (static_cast<UINT>(lParam)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          RunDetached(options_.OnActivate);
          break;
        case WM_RBUTTONUP:
          ShowMenu();
          break;
        default:
          break;
      }
      return true;
    default:
      return false;
  }
}

std::function<void()> TrayState::CommandAction(UINT command) {
  std::lock_guard lock(mu_);
  auto found = commands_.find(command);
  return found == commands_.end() ? nullptr : found->second;
}

void TrayState::ShowMenu() {
  if (!options_.Items) return;
  std::vector<TrayItem> items = options_.Items();
  if (items.empty()) return;
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return;

  std::map<UINT, std::function<void()>> commands;
  UINT next = kFirstCommand;
  for (TrayItem& item : items) {
    if (item.Label.empty()) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    base::Result<std::wstring> label = base::ToUTF16(item.Label);
    if (!label.ok()) continue;
    ::AppendMenuW(menu, MF_STRING, next, label->c_str());
    commands[next++] = std::move(item.OnRun);
  }
  HWND wnd = nullptr;
  {
    std::lock_guard lock(mu_);
    commands_ = std::move(commands);
    wnd = wnd_;
  }

  // The menu closes on a click elsewhere only when its owner is in the foreground.
  POINT cursor{};
  ::GetCursorPos(&cursor);
  ::SetForegroundWindow(wnd);
  const auto chosen =
      static_cast<UINT>(::TrackPopupMenu(menu, kMenuFlags, cursor.x, cursor.y, 0, wnd, nullptr));
  if (chosen != 0) RunDetached(CommandAction(chosen));
  ::DestroyMenu(menu);
}

LRESULT CALLBACK TrayWndProc(HWND wnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The loop ends on these even when Close gave up waiting and emptied the slot meanwhile: the
  // thread must not outlive its tray.
  if (message == WM_DESTROY || message == kCloseMessage) {
    ::PostQuitMessage(0);
    return 0;
  }
  std::shared_ptr<TrayState> tray = Slot::Get().Current();
  if (tray && tray->Handle(message, wParam, lParam)) return 0;
  return ::DefWindowProcW(wnd, message, wParam, lParam);
}

class WindowsTray final : public Tray {
 public:
  explicit WindowsTray(std::shared_ptr<TrayState> state) : state_(std::move(state)) {}
  ~WindowsTray() override { Close(); }
  WindowsTray(const WindowsTray&) = delete;
  WindowsTray& operator=(const WindowsTray&) = delete;

  void SetTooltip(std::string text) override { state_->SetTooltip(std::move(text)); }
  void Notify(std::string title, std::string text, bool warning) override { state_->Notify(title, text, warning); }
  void Close() override { state_->Close(); }

 private:
  std::shared_ptr<TrayState> state_;
};

}  // namespace

base::Result<std::unique_ptr<Tray>> NewTray(TrayOptions options, const TrayTimings& timings,
                                            NotifyIconCall notifyIcon) {
  auto state = std::make_shared<TrayState>(std::move(options), timings, std::move(notifyIcon));
  if (!Slot::Get().Take(state)) return base::Error::New("winsys: значок уже создан");
  std::thread([state] { state->Run(); }).detach();
  if (base::Error err = state->AwaitReady()) {
    Slot::Get().Release(state.get());
    return err;
  }
  return std::unique_ptr<Tray>(std::make_unique<WindowsTray>(std::move(state)));
}

base::Result<std::unique_ptr<Tray>> NewTray(TrayOptions options) { return NewTray(std::move(options), TrayTimings{}); }

}  // namespace vantrel::winsys
