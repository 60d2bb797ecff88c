// The show-window request between two starts of the client, for the windows that receive it.
#pragma once

#include <windows.h>

namespace vantrel::winsys {

// The message a later start broadcasts to ask the running instance to show its window, registered
// once under "VantrelVPN.ShowWindow"; 0 when the system refused to register it.
UINT showWindowMessage();

// Lets the show-window message through the message filter of `window`, so that a later start
// without administrator rights still reaches an elevated instance. Nothing for a null window or an
// unregistered message.
void AllowShowWindowMessage(HWND window);

}  // namespace vantrel::winsys
