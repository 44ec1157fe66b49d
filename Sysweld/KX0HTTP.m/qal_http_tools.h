// QALHttpTools: the process-wide service functions of the HTTP stack.
//
// Error reports, request ids, the user agents, the folders of the web view,
// the one-time set-up of the HTTP engine, percent-encoding, base64, header-name
// case changes and byte classes. Every function is static; the few values it
// keeps (program name, user agents, folders, the request counter) are made
// once per process, safely against concurrent first calls, and read without
// locks afterwards. URL encoding and cracking are in qal_sys_url.h, the URL
// object in qal_http_url.h, the masking rule for trace lines in
// qal_http_trace_mask.h.
//
// Linux forms:
// - The program name is the last component of /proc/self/exe; the OS name is
//   NAME and VERSION_ID of os-release joined by a blank; the Internet
//   Explorer version is 0.
// - The feature-control and browser-emulation values tuned the other system's
//   own HTTP engine, which has no counterpart here: the set-up keeps its trace
//   lines and traces each value instead of writing it.
// - The web view's temporary folder is per user: QMB_TVX_TMP when set, else
//   the user's XDG data folder's "Quorvane", followed by "/VqTempWebview2/"
//   (never the shared temporary folder: the private cookie cache and the
//   login panel's browser data live there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"
#include "platform/registry.h"

class QALUnicodeString;
class ZYLSysTracer;

// The framework's version in the user agents: generation, then release.
inline constexpr const char* kQALSysFrameworkVersion = "3.1";

// The name of the HTTP stack's tracer.
inline constexpr const char* kQALHttpArchTracerName = "HTTPARCH";

// The code of a text that holds no characters once taken as UTF-8
// (ERROR_DS_... "no text"), answered by PercentEncode.
inline constexpr ZYLSysResult kQALHttpEmptyUtf8 = static_cast<ZYLSysResult>(0x8007203Cu);

class QALHttpTools {
 public:
  // ---- Reports: each answers the code it reports. A tracer slot may be
  // null or hold null (then nothing is traced); with `release` the slot's
  // tracer is released afterwards.

  // A code that is not negative is ORed with 0x80070000. Error trace
  // "[%08u]\t%s (%s Error=<0x%x>)" (request id, label, text, code).
  static ZYLSysResult ReportError(std::uint32_t requestId, ZYLSysTracer** tracer, const char* label,
                                  const char* text, ZYLSysResult code, bool release);
  // The code ORed with 0x80070000 in every case; error trace with the
  // caller's format, which takes the request id (%u) and the code (%x), in
  // that order.
  static ZYLSysResult ReportWin32Error(ZYLSysTracer** tracer, bool release, const char* format,
                                       std::uint32_t requestId, std::uint32_t code);
  // Error trace "[%08u]\t%s (Error=<E_OUTOFMEMORY> on %s)"; E_OUTOFMEMORY.
  static ZYLSysResult ReportOutOfMemory(std::uint32_t requestId, ZYLSysTracer** tracer, const char* label,
                                        const char* text, bool release);
  // Trace "[%08u]\t%s (%s Session 0x%p)", an error trace when the handle is
  // null; answers the handle.
  static void* ReportSession(std::uint32_t requestId, ZYLSysTracer** tracer, const char* label, const char* text,
                             void* handle, bool release);
  // Creates the "HTTPARCH" tracer in an empty slot (a null slot: nothing).
  static void GetArchTracer(ZYLSysTracer** slot);

  // ---- Set-up

  // Runs InitializeRegKeys once per process, on `tracer` or, without one, on
  // a temporary "HTTPARCH" tracer.
  static void Initialize(ZYLSysTracer* tracer);
  // The HTTP engine's one-time settings, traced (see the top of this file).
  static void InitializeRegKeys(ZYLSysTracer* tracer);
  // The login panel's browser emulation (ZYLSysHSHTMLRenderingMode, else
  // 11001), traced once per process.
  static void SetBrowserEmulation();
  // One feature-control value: traced, not written; S_OK.
  static ZYLSysResult CreateRegKey(ZYLSysTracer* tracer, platform::RegistryHive root, const char* valueName,
                                   const char* keyPath, std::uint32_t value, bool isVolatile);
  // Reads an integer value of the registry store (platform/registry.h):
  // *out := 0, then the value. Answers 0, E_FAIL when the key does not open,
  // else the store's Windows error number (2 for a missing value, 13 for one
  // that is not an integer).
  static ZYLSysResult ReadRegKeys(ZYLSysTracer* tracer, platform::RegistryHive root, const char* keyPath,
                                  const char* valueName, std::uint32_t* out);

  // ---- Texts and folders

  // The program's file name without folder (at most 1023 bytes), made once.
  static const std::string& GetExeName();
  // NAME and VERSION_ID of the system's os-release joined by a blank.
  static std::string GetOSName();
  // The drivers' user agent, built once per process from the first call's
  // kind letter (the driver type: 'W' WinINet-style, 'D' socket driver);
  // later calls get the same text whatever their letter. The text lives as
  // long as the process; null when it could not be made (reported).
  static const char* GetDriverUserAgent(char kindLetter, ZYLSysTracer* tracer, std::uint32_t requestId);
  // "QUILLON HTTP CLIENT v3.0-VQ_" + code + "-(" + framework version + ")-("
  // + OS name + ")-" + program name, code W for 'W', U for 'D', M for 'M',
  // I for 'I', D for any other letter.
  static std::string BuildDriverUserAgent(char kindLetter, ZYLSysTracer* tracer, std::uint32_t requestId);
  // The login panel's user agent of a kind ("MS" for 'A', "C" for 'D',
  // "Other" for any other letter), built the same way, made once per kind.
  static const char* BuildUserAgent(char kindLetter, ZYLSysTracer* tracer, std::uint32_t requestId);
  static int GetIEVersion() { return 0; }
  // The web view's folders (copies), made once per process.
  static std::u16string GetWebViewTempFolder(ZYLSysTracer* tracer);
  // ZYLSysDlgWebviewInstallFolder + "/msedgewebview2", or empty when unset.
  static std::u16string GetWebViewInstallFolder(ZYLSysTracer* tracer);
  // The value of an environment variable as UTF-16; empty when unset.
  static std::u16string GetEnvW(std::u16string_view name);
  // Whether "QALHTTPCookieShareSession" is set (read once per process).
  static bool IsCookieShareSession(ZYLSysTracer* tracer);
  // The next request id of the process (the first is 1).
  static std::uint32_t NextRequestId();
  // False for -199 to -1 and for -500 and below.
  static bool IsUsableReturnCode(int code);

  // ---- Encodings

  // Percent-encodes the UTF-8 form of `in` into `out`: ASCII letters, digits
  // and ! ' ( ) * - . _ ~ stay, every other byte becomes "%XX". An empty
  // input: E_INVALIDARG; an input with no UTF-8 bytes: kQALHttpEmptyUtf8.
  static ZYLSysResult PercentEncode(const QALUnicodeString& in, QALUnicodeString& out);
  // In place on a NUL-terminated header block: the first line (the status
  // line) is left alone; on each following line the ASCII letters before the
  // first ":" change case; the walk stops at the first line without ":". A
  // text of one line has its part before the first ":" changed.
  static void LowerHeaderNames(char* text);
  static void UpperHeaderNames(char* text);
  // False for ASCII letters, digits and ! $ % & ' ( ) * + , - . : ; = @ _ ~.
  static bool NeedsEscape(unsigned char byte);
  static bool IsAlnum(unsigned char byte);
  // Whether `text` is an HTTP token (RFC 9110): one or more of the ASCII
  // letters, digits and ! # $ % & ' * + - . ^ _ ` | ~. A verb must be one:
  // anything else (a blank, a line end) would change the request line.
  static bool IsToken(std::string_view text);
  // Lowers the byte in place when it is an ASCII capital.
  static void ToLowerAscii(char* byte);
  // `text` with each "%" and two hexadecimal digits turned into its byte (a
  // "%" without two hexadecimal digits stays as written).
  static std::string PercentDecode(std::string_view text);
};

// Makes `frame` one HTTP/1.1 chunk of `length` bytes of `data`: its size line
// in hexadecimal, the data and CRLF, so that it goes out in one write.
// Answers the size line's length (the framing ahead of the data).
std::size_t QALHttpFrameChunk(std::string& frame, const char* data, std::size_t length);

// Base64 (RFC 4648, standard alphabet, "=" padding) of `length` bytes into
// *out. Null bytes or output: E_FAIL; length 0: the empty text; a length
// whose text would not fit in memory: E_OUTOFMEMORY.
ZYLSysResult QALSysBase64Encode(const void* bytes, std::size_t length, std::string* out);
