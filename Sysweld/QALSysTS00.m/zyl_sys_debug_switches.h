// Process-wide switches that let developers and the maker's test harness
// observe the framework. Each reads the environment once per process, on its
// first use, and never again.
#pragma once

// Stops in an attached debugger on chosen failures. Kind 1 is an error break,
// allowed unless "ZYLDebugBreakOff" is set (to any value); any other kind is
// an optional break, allowed only when "ZYLDebugBreakOn" is set. Without an
// attached debugger nothing happens.
void ZYLSysDebugBreak(int kind);

// Whether a break of the kind is allowed by the switches (whether or not a
// debugger is attached).
bool ZYLSysDebugBreakAllowed(int kind);

// 1 when "QMB_TVX_IN" is set (any value): the program runs inside the test
// harness; else 0.
int ZYLIsInTVX();

// The harness's print function, or null. With "ReplayPurify" set, the
// harness's "TessPrintf" is looked up among the functions its modules
// registered with the loader ("Qorvruntime64.dll", "TessRuntime.dll",
// "Tessbatch2.exe", "Tessbatch.exe", in this order); the first answer is kept
// for the process lifetime, so a module registered later is not seen. Callers
// print only when a function is returned.
using ZYLSysPrintfFunction = int (*)(const char* format, ...);
ZYLSysPrintfFunction ZYLSysPrintf();
