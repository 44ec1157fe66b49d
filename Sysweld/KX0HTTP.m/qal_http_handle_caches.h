// The process-wide tables through which every WinINet-style driver shares the
// HTTP layer's handles (platform/http_client.h):
// - the session cache (QALHttpSession): one asynchronous session per
//   user-agent text, in two tables (asynchronous, synchronous) chosen by a
//   flag; keys compare without regard to case;
// - the connection cache (QALHttpConnection): one connection per host
//   (without regard to case), port and session;
// - the handle registry (QALHttpHdlSessionConnection): the handle values that
//   currently name a cached session or connection, so that a request handle
//   whose value has become one of them is never closed as a request.
// Each table is a hash set made once per process (sessions and registry with a
// requested size of 4, connections with 40) and never destroyed, under its own
// mutex, held for the whole look-up, insertion, removal or clean-up walk; no
// two of the four locks are ever held together.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"
#include "platform/http_client.h"

class ZYLSysTracer;

// The hash of a text key: a step of 1 below 128 bytes, else length / 64;
// h = h * 37 + byte (a signed 8-bit value) in 32-bit arithmetic from 0;
// answered as h & 0x7FFFFFFF; the empty text hashes to 0. The tables file a
// key under the hash of its ASCII lower-case form, as keys compare without
// regard to case.
std::int32_t QALHttpHashKey(const char* text);

// ---- Session cache (asynchronous: the flag is true).
platform::HttpHandle ZYLSysGetSession(const char* userAgent, std::uint32_t requestId, bool asynchronous);
ZYLSysResult ZYLSysSetSession(const char* userAgent, platform::HttpHandle session, std::uint32_t requestId,
                              bool asynchronous);
// Closes every cached session (the asynchronous ones after removing their
// status callback) and empties both tables: 0.
ZYLSysResult ZYLSysCleanAllSession();

// ---- Connection cache.
// A connection taken from the cache is shared by every request of the
// process to its server, so server credentials on it would answer another
// request's challenge: a cached connection other than `held` (the one the
// taking request already holds, when it is sent again after a challenge)
// is handed out without server credentials (those a credentials dialog put
// on it for the request it answered). A client's own server credentials go
// on its request, never on the connection (QALHttpWDriver::AddAuthentication):
// a request keeps what it was opened or given with, whatever another client
// sets on the connection meanwhile.
platform::HttpHandle ZYLSysGetConnection(const char* host, std::uint32_t port, platform::HttpHandle session,
                                         std::uint32_t requestId, platform::HttpHandle held = 0);
ZYLSysResult ZYLSysSetConnection(const char* host, std::uint32_t port, platform::HttpHandle session,
                                 platform::HttpHandle connection, std::uint32_t requestId);
// Removes every entry with an equal key; the handles are not closed.
ZYLSysResult ZYLSysDelConnection(const char* host, std::uint32_t port, platform::HttpHandle session,
                                 platform::HttpHandle connection, std::uint32_t requestId);
// Closes every cached connection (CloseHandleAsyncNoCB) and empties the table.
ZYLSysResult ZYLSysCleanAllconnection();

// ---- Handle registry.
ZYLSysResult ZYLSysSetHdlSessionConnection(platform::HttpHandle handle, ZYLSysTracer* tracer,
                                           std::uint32_t requestId);
ZYLSysResult ZYLSysDelHdlSessionConnection(platform::HttpHandle handle, ZYLSysTracer* tracer,
                                           std::uint32_t requestId);
bool IsHdlInSessionConnection(platform::HttpHandle handle, ZYLSysTracer* tracer, std::uint32_t requestId);
ZYLSysResult ZYLSysCleanAllHdlSessionConnection();
