// The process code-page object: what "narrow" text means in this process and
// how it converts to and from UTF-16.
//
// The process always runs in UTF-8 mode (code page 65001); the other pages
// exist because texts from the platform can name them. UTF-8 uses the
// framework's own codecs, "Identity" maps bytes and units one to one, and
// every other page goes through iconv. No conversion ever picks a look-alike
// ("best fit"): a character the page lacks becomes '?', and bytes the page
// cannot read become U+FFFD.
//
// Every conversion is given its destination's real capacity and fails (-1)
// when that is short; nothing is ever written past it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class ZYLSysCodePage;

// Narrow bytes to UTF-16.
//  chunk false: the whole source; `capacity` units must hold the units and a
//    NUL, which is written after them; nothing is advanced. Answers the units
//    written (NUL not counted), or -1 when the capacity is short.
//  chunk true: as many whole characters as fit in `capacity` units (no NUL);
//    the source pointer and byte count advance past them, and the pointer
//    becomes null when the source is used up. Answers the units written, or
//    -1 for a null source or destination, or when nothing could be converted
//    although bytes remain.
using ZYLSysCodePageDecoder = std::int32_t (*)(const ZYLSysCodePage& page, const char** source,
                                               std::int32_t* sourceBytes, char16_t* destination,
                                               std::int32_t capacity, bool chunk);

// UTF-16 to narrow bytes followed by a NUL; `capacity` bytes must hold both.
// Answers 0 with the byte count (NUL not counted), or -1 when the capacity is
// short or the destination is null.
using ZYLSysCodePageEncoder = std::int32_t (*)(const ZYLSysCodePage& page, const char16_t* units,
                                               std::int32_t count, char* destination, std::int32_t capacity,
                                               std::int32_t* byteCount);

// What the national-language set-up hands the code-page object.
struct ZYLSysCodePageSetup {
  std::string codePage;  // "UTF-8" or a code page number as text
  std::string lang;      // the Lang string (en_US.1252), may be empty
  std::int32_t maxBytesPerChar = 4;
};

// The set-up used until the national-language set-up takes over: UTF-8 mode.
ZYLSysCodePageSetup ZYLSysCodePageBootstrap();

// The runtime locale name for a Lang string (at most 84 bytes).
std::string ZYLSysCodePageRuntimeLocaleName(const std::string& lang);

class ZYLSysCodePage {
 public:
  static constexpr std::int32_t kUTF8CodePage = 65001;
  static constexpr std::size_t kRuntimeLocaleNameSize = 85;

  ZYLSysCodePage();
  virtual ~ZYLSysCodePage();
  ZYLSysCodePage(const ZYLSysCodePage&) = delete;
  ZYLSysCodePage& operator=(const ZYLSysCodePage&) = delete;

  // The process object, built on first use from the current set-up and
  // published once; it is never deleted while the process runs.
  static ZYLSysCodePage* Get();

  // Called with every new set-up: builds a new process object and swaps it
  // in. The replaced object is kept until the process ends, since other
  // threads may still be using it.
  static void OnNLSReady(const ZYLSysCodePageSetup& setup);

  // A new object for a set-up (maximum bytes per character, then Init).
  static std::unique_ptr<ZYLSysCodePage> Build(const ZYLSysCodePageSetup& setup);

  // "UTF-8", "65001" or a page number the system knows; anything else
  // (including null) gives Identity.
  void Init(const char* codePage, const char* lang);
  void SetMaxBytesPerChar(std::int32_t value) { m_maxBytesPerChar = value; }

  const std::string& Name() const { return m_name; }
  std::int32_t Number() const { return m_number; }
  std::int32_t MaxBytesPerChar() const { return m_maxBytesPerChar; }
  bool IsUTF8() const { return m_utf8; }
  const char* RuntimeLocaleName() const { return m_runtimeLocaleName.c_str(); }
  ZYLSysCodePageDecoder Decoder() const { return m_decoder; }
  ZYLSysCodePageEncoder Encoder() const { return m_encoder; }

  // One character: the number of UTF-16 units it makes (1 or 2), or 0 when
  // the page refuses the bytes (they are consumed all the same). A byte count
  // of -1 reads up to the NUL.
  std::int32_t DecodeChar(char32_t* codePoint, const char** source, std::int32_t* byteCount) const;
  std::int32_t DecodeCharToUTF16(char16_t destination[2], const char** source, std::int32_t* byteCount) const;

  // The decoder over the whole source (-1 bytes: up to the NUL); answers 0
  // and the units, or -1 when the capacity is short.
  std::int32_t ToUTF16(const char* bytes, std::int32_t byteCount, char16_t* destination, std::int32_t capacity,
                       std::int32_t* unitCount) const;
  // The decoder in chunk mode.
  std::int32_t ToUTF16Chunk(const char** source, std::int32_t* byteCount, char16_t* destination,
                            std::int32_t capacity) const;
  // The encoder.
  std::int32_t FromUTF16(const char16_t* units, std::int32_t count, char* destination, std::int32_t capacity,
                         std::int32_t* byteCount) const;

  // The codec pairs.
  static std::int32_t UTF8toUC2(const ZYLSysCodePage&, const char**, std::int32_t*, char16_t*, std::int32_t, bool);
  static std::int32_t UC2toUTF8(const ZYLSysCodePage&, const char16_t*, std::int32_t, char*, std::int32_t,
                                std::int32_t*);
  static std::int32_t CPtoUC2(const ZYLSysCodePage&, const char**, std::int32_t*, char16_t*, std::int32_t, bool);
  static std::int32_t UC2toCP(const ZYLSysCodePage&, const char16_t*, std::int32_t, char*, std::int32_t,
                              std::int32_t*);
  static std::int32_t IdentityToUC2(const ZYLSysCodePage&, const char**, std::int32_t*, char16_t*, std::int32_t,
                                    bool);
  static std::int32_t IdentityFromUC2(const ZYLSysCodePage&, const char16_t*, std::int32_t, char*, std::int32_t,
                                      std::int32_t*);

  // The iconv name of this page ("CP1252"); empty for UTF-8 and Identity.
  const std::string& IconvName() const { return m_iconvName; }

 private:
  std::string m_name = "Identity";
  std::string m_iconvName;
  ZYLSysCodePageDecoder m_decoder;
  ZYLSysCodePageEncoder m_encoder;
  std::string m_runtimeLocaleName = "C";
  std::int32_t m_number = 0;
  std::int32_t m_maxBytesPerChar = 1;
  bool m_utf8 = false;
};

// The process code page's encoder over `count` units.
std::int32_t ZYLSysUTF16ToCodePage(const char16_t* units, std::int32_t count, char* destination,
                                   std::int32_t capacity, std::int32_t* length);
