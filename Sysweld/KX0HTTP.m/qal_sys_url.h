// URL encoding, decoding and splitting of the HTTP stack.
//
// The grammar QALSysCrackUrl splits by (for the text as given, no decoding):
// - scheme text: everything up to and including the first "://" (no "://":
//   E_INVALIDARG); scheme number 3 when the text begins "http://", 4 when it
//   begins "https://" (case-sensitive), -1 otherwise.
// - authority: from after "://" to the first "/", "?" or "#", or to the end.
//   Ending it at "#" as well keeps the crack in step with browsers and curl:
//   in "http://a.test#@b.test/" the host is a.test, not b.test.
// - user information: up to the last "@" of the authority; it must hold a ":"
//   (else 0x80072EE5); the user name is the part before the first ":", the
//   password the rest. The host starts after that "@".
// - host: up to the first ":" of the rest of the authority; a host that begins
//   with "[" runs to the last "]" of the authority, brackets included, and
//   only ":" and a port may follow it (else E_INVALIDARG; so does a "[" with
//   no "]").
// - port: the text after that ":": more than 7 characters fail with -1; text
//   that is not all digits, or a number above 65535, fails with E_INVALIDARG
//   (a URL must never reach another port than the one it names). No port, or
//   an empty one: 443 for scheme number 4, 80 otherwise. "0" gives 0.
// - path: from the "/" that ended the authority to the first "?" after it, or,
//   when there is none, to the first "#", or to the end; empty when the
//   authority ended at "?", "#" or the end.
// - extra: the rest, from that "?" or "#" on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

// The crack's failure for user information without ":"
// (ERROR_INTERNET_INVALID_URL as a result code).
inline constexpr ZYLSysResult kQALSysInvalidUrl = static_cast<ZYLSysResult>(0x80072EE5u);
// A copied component that does not fit its buffer.
inline constexpr ZYLSysResult kQALSysInsufficientBuffer = static_cast<ZYLSysResult>(0x8007007Au);
// The crack's failure for a port text longer than 7 characters.
inline constexpr ZYLSysResult kQALSysPortTooLong = -1;

// Scheme numbers.
inline constexpr std::int32_t kQALSysSchemeHttp = 3;
inline constexpr std::int32_t kQALSysSchemeHttps = 4;
inline constexpr std::int32_t kQALSysSchemeOther = -1;

// Modes of QALSysCodeUrl.
inline constexpr std::uint32_t kQALSysUrlEncode = 0x80000000u;     // encode (with the zone bits)
inline constexpr std::uint32_t kQALSysUrlEncodePath = 0x00000001u;
inline constexpr std::uint32_t kQALSysUrlEncodeQuery = 0x00000002u;
inline constexpr std::uint32_t kQALSysUrlEncodeFragment = 0x00000004u;  // with the query bit
inline constexpr std::uint32_t kQALSysUrlCutFragment = 0x20000000u;
inline constexpr std::uint32_t kQALSysUrlDecode = 0x10000000u;
// The drivers' default: encode path, query and fragment.
inline constexpr std::uint32_t kQALSysUrlDefaultMode = 0x80000007u;

// The split URL, in the layout of the URL components record the rest of the
// stack reads (104 bytes on a 64-bit system). For each text part the length
// says what the crack does with it:
//   length 0                      measure only: the length is set, nothing else;
//   length > 0, pointer null      point into the text;
//   length > 0, pointer non-null  copy into the caller's buffer of `length`
//                                 bytes, NUL-terminated (the part must be
//                                 shorter than the buffer, else
//                                 kQALSysInsufficientBuffer).
// The length is set to the part's size in every case.
struct QALSysUrlComponents {
  std::uint32_t structSize = 104;
  char* scheme = nullptr;
  std::uint32_t schemeLength = 0;
  std::int32_t schemeNumber = 0;
  char* hostName = nullptr;
  std::uint32_t hostNameLength = 0;
  std::uint16_t port = 0;
  char* userName = nullptr;
  std::uint32_t userNameLength = 0;
  char* password = nullptr;
  std::uint32_t passwordLength = 0;
  char* urlPath = nullptr;
  std::uint32_t urlPathLength = 0;
  char* extraInfo = nullptr;
  std::uint32_t extraInfoLength = 0;
};
static_assert(sizeof(void*) != 8 || sizeof(QALSysUrlComponents) == 104);

// Encodes or decodes a NUL-terminated URL text into *out (see the .cpp file
// for each mode). Null text or output: E_INVALIDARG.
//   mode & 0x10000000: decode: "+" becomes a blank, "%" and two hexadecimal
//     digits the byte they give; a "%" not followed by two hexadecimal digits,
//     and "%00", fail with E_FAIL ("Corrupted Url").
//   otherwise the text must begin "http://", "https://", "ws://" or "wss://"
//     (else E_INVALIDARG);
//   mode & 0x20000000: the text is cut at its first "#" first;
//   mode & 0x80000000: the zones after the authority are escaped as the zone
//     bits say; without it, the cut text is the answer when bit 29 asked for
//     it, else E_FAIL.
ZYLSysResult QALSysCodeUrl(const char* text, std::string* out, std::uint32_t mode);
// The same on a span (which may hold NUL bytes).
ZYLSysResult QALSysCodeUrlSpan(std::string_view text, std::string* out, std::uint32_t mode);

// Splits `length` bytes of `text` into *components (grammar above). A
// non-zero mode first encodes the text with QALSysCodeUrl in that mode; the
// parts then come from the encoded text, so they can only be measured or
// copied (a part asked to point into the text fails with E_INVALIDARG: the
// encoded text does not outlive the call). Null text or record:
// E_INVALIDARG.
ZYLSysResult QALSysCrackUrl(const char* text, std::size_t length, std::uint32_t mode,
                            QALSysUrlComponents* components);

// Where the authority of a URL ends: the index of the first "/", "?" or "#"
// at or after `from`, or the text's size. The one rule of the crack, the
// encoder and the masking of trace lines.
std::size_t QALSysUrlAuthorityEnd(std::string_view text, std::size_t from);
