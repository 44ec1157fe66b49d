// Result codes of the system framework. Every framework call that does not
// say otherwise answers one of these 32-bit codes: 0 success, 1 "false",
// negative failure. An operating-system error number e travels as
// 0x80070000 | e, where e is the Windows-style number that platform/error.h
// maps errno values to, so callers compare the same numbers on every system.
#pragma once

#include <cstdint>

using ZYLSysResult = std::int32_t;

constexpr ZYLSysResult S_OK = 0;
constexpr ZYLSysResult S_FALSE = 1;
constexpr ZYLSysResult E_NOTIMPL = static_cast<ZYLSysResult>(0x80004001u);
constexpr ZYLSysResult E_POINTER = static_cast<ZYLSysResult>(0x80004003u);
constexpr ZYLSysResult E_FAIL = static_cast<ZYLSysResult>(0x80004005u);
constexpr ZYLSysResult E_UNEXPECTED = static_cast<ZYLSysResult>(0x8000FFFFu);
constexpr ZYLSysResult E_OUTOFMEMORY = static_cast<ZYLSysResult>(0x8007000Eu);
constexpr ZYLSysResult E_INVALIDARG = static_cast<ZYLSysResult>(0x80070057u);
constexpr ZYLSysResult E_ACCESSDENIED = static_cast<ZYLSysResult>(0x80070005u);

constexpr bool ZYLSysSucceeded(ZYLSysResult result) { return result >= 0; }
constexpr bool ZYLSysFailed(ZYLSysResult result) { return result < 0; }

// The code of a Windows-style error number (0 stays success).
constexpr ZYLSysResult ZYLSysResultFromWin32(std::uint32_t error) {
  return error == 0 ? S_OK : static_cast<ZYLSysResult>(0x80070000u | (error & 0xFFFFu));
}

// The code of an errno value, through the layer's one error table.
ZYLSysResult ZYLSysResultFromErrno(int errnoValue);
