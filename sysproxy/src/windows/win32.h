#pragma once

// The Windows calls and types the backend is written against: the real headers on Windows, our
// stand-in over the desktop's proxy settings elsewhere. `SYSPROXY_W` makes a zero-terminated
// UTF-16 literal of the platform's wide character type.
#ifdef _WIN32
#include <windows.h>
#include <wininet.h>
#define SYSPROXY_W(text) L##text
#else
#include "standin/win32_standin.h"
#define SYSPROXY_W(text) u##text
#endif

static_assert(sizeof(WCHAR) == 2, "WinINet texts are UTF-16");
static_assert(sizeof(INTERNET_PER_CONN_OPTION_LISTW) == 32,
              "the option list's size field is the structure's own size");

#include <string>

namespace sysproxy {
// What the platform can tell about the thread's last failed call beyond its code: off Windows,
// the stand-in's settings store names the setting it did not keep. Empty on Windows, whose
// codes say it all.
std::string LastErrorDetail();
}  // namespace sysproxy
