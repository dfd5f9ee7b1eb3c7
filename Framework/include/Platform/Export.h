// Symbol visibility. Framework classes and functions are visible across
// libraries and modules; a module is built with hidden visibility and exports
// its entry point alone.
#pragma once

#define QOR_API __attribute__((visibility("default")))
#define QOR_MODULE_ENTRY extern "C" __attribute__((visibility("default")))
