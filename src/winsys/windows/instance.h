// The show-window request between two starts of the client, for the windows that receive it.
#pragma once

#include <windows.h>

#include <functional>
#include <string_view>

namespace vantrel::winsys {

// The message a later start broadcasts to ask the running instance to show its window, registered
// once under "VantrelVPN.ShowWindow"; 0 when the system refused to register it.
UINT showWindowMessage();

// Lets the show-window message through the message filter of `window`, so that a later start
// without administrator rights still reaches an elevated instance. Nothing for a null window or an
// unregistered message.
void AllowShowWindowMessage(HWND window);

// The process of the running instance named `name`, found through the window that receives its
// show requests; 0 when none answers.
DWORD runningInstanceProcess(std::string_view name);

// The system calls of a hand-over, which tests watch; AskRunningInstanceToShowWindow uses the real ones.
struct HandOverCalls {
  std::function<BOOL(DWORD process)> allowSetForegroundWindow = &::AllowSetForegroundWindow;
  std::function<BOOL(HWND window, UINT message, WPARAM wparam, LPARAM lparam)> postMessage = &::PostMessageW;
};

// Lets the running instance named `name` take the foreground (any process when it is not found),
// then broadcasts the show-window message: a window may only come to the front when the process in
// the foreground allows it, and a later start is that process.
void askRunningInstanceToShowWindow(std::string_view name, const HandOverCalls& calls);

}  // namespace vantrel::winsys
