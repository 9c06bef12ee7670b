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
