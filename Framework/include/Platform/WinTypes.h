// The handful of the original platform's scalar types and handles that the
// framework's interfaces mention.
#pragma once

#include <cstdint>

typedef int BOOL;
typedef std::uint32_t DWORD;
typedef void* HINSTANCE;
typedef void* LPVOID;
struct HWND__;
typedef HWND__* HWND;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
