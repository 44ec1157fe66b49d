// Binding optional functions by library and function name. Nothing is loaded
// from the file system: the "libraries" are the names under which parts of
// this program registered functions in its static table (a module that offers
// a function to others calls ZYLSysRegisterLoadableFunction from a static
// initialiser). A name not in the table is a feature that is not available,
// and every caller falls back.
//
// Results are cached for the process lifetime: a library that was not there
// at its first look-up stays missing (it is neither looked for again nor
// reported again), and a bound function costs one locked binary search.
#pragma once

#include <cstdint>

struct ZYLSysLoadResult {
  void* function = nullptr;  // null when not found
  void* module = nullptr;    // null when the library is not available
};

// Fills the result and returns it. With a function name, a function bound
// before answers at once (the module field stays null). Otherwise the library
// is looked up (a missing one calls ZYLSysDebugBreak with kind 0 the first
// time) and, when present and a function is named, the function in it.
ZYLSysLoadResult& ZYLSysLoadFunction(ZYLSysLoadResult& result, const char* library, const char* function);

// Enters a function of this program into the static table under the library
// and function names. 0, or -1 for a null or empty name, a null pointer or a
// pair already registered.
int ZYLSysRegisterLoadableFunction(const char* library, const char* function, void* pointer);

// The static table's function under the names, or null; no caching, no break.
void* ZYLSysFindRegisteredFunction(const char* library, const char* function);

// How many times a library was looked for in the static table ("opened")
// since the process started (tests, diagnostics).
std::uint64_t ZYLSysLoadOpenCount();
