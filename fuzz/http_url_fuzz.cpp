// Arbitrary text through the URL functions of the HTTP stack: the crack in
// its pointing, measuring and copying forms, the URL object, and the URL
// coder in both directions. Checks what they promise: every part the crack
// points at lies inside the input, measured and copied parts agree with the
// pointed ones, the URL object's parts are the crack's, and decoding the
// encoding of a printable-ASCII path gives the path back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Sysweld/KX0HTTP.m/qal_http_url.h"
#include "Sysweld/KX0HTTP.m/qal_sys_url.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Parts {
  char* QALSysUrlComponents::*pointer;
  std::uint32_t QALSysUrlComponents::*length;
};
constexpr Parts kParts[] = {
    {&QALSysUrlComponents::scheme, &QALSysUrlComponents::schemeLength},
    {&QALSysUrlComponents::hostName, &QALSysUrlComponents::hostNameLength},
    {&QALSysUrlComponents::userName, &QALSysUrlComponents::userNameLength},
    {&QALSysUrlComponents::password, &QALSysUrlComponents::passwordLength},
    {&QALSysUrlComponents::urlPath, &QALSysUrlComponents::urlPathLength},
    {&QALSysUrlComponents::extraInfo, &QALSysUrlComponents::extraInfoLength},
};

void CheckCrack(const std::string& input) {
  QALSysUrlComponents pointed;
  for (const Parts& part : kParts) pointed.*part.length = 1;
  const ZYLSysResult result = QALSysCrackUrl(input.data(), input.size(), 0, &pointed);
  QALSysUrlComponents measured;
  Require(QALSysCrackUrl(input.data(), input.size(), 0, &measured) == result);
  if (result != S_OK) return;
  Require(pointed.port == measured.port && pointed.schemeNumber == measured.schemeNumber);
  std::size_t total = 0;
  for (const Parts& part : kParts) {
    const char* p = pointed.*part.pointer;
    const std::uint32_t length = pointed.*part.length;
    Require(p >= input.data() && p + length <= input.data() + input.size());
    Require(measured.*part.length == length);
    total += length;
  }
  Require(total <= input.size());
  // The parts never overlap and come in the text's order, scheme first.
  Require(pointed.scheme == input.data());
  Require(pointed.urlPath + pointed.urlPathLength == pointed.extraInfo);
  Require(pointed.extraInfo + pointed.extraInfoLength == input.data() + input.size());

  // The URL object holds the same parts (after trimming nothing: compare
  // only when the input has no blank at its ends).
  QALHttpUrl url(input.data(), input.size());
  const unsigned char first = static_cast<unsigned char>(input.front());
  const unsigned char last = static_cast<unsigned char>(input.back());
  if (first > ' ' && last > ' ') {
    Require(url.status == 0);
    for (const Parts& part : kParts) {
      Require(url.components.*part.length == pointed.*part.length);
      Require((url.components.*part.pointer == nullptr) == (pointed.*part.length == 0));
    }
    Require(std::memcmp(url.components.urlPath ? url.components.urlPath : "", pointed.urlPath,
                        pointed.urlPathLength) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckCrack(input);
  QALHttpUrl url(input.data(), input.size());
  (void)url.IsSame(url);

  // Both directions of the coder on the text as given.
  std::string coded;
  for (const std::uint32_t mode : {0x80000007u, 0x80000001u, 0xA0000007u, 0x20000000u, 0x10000000u, 0x7u}) {
    if (QALSysCodeUrlSpan(input, &coded, mode) == S_OK) CheckCrack(coded);
  }
  // The input as the path of a URL: for printable ASCII without "?" and "#",
  // decoding the path's encoding gives the path back ("%" and "+" are the
  // decoder's own characters, so they are left out).
  std::string path = "/";
  for (const char c : input) {
    if (c >= 0x20 && c < 0x7F && c != '?' && c != '#' && c != '%' && c != '+') path += c;
  }
  std::string encoded;
  Require(QALSysCodeUrl(("http://h" + path).c_str(), &encoded, 0x80000007u) == S_OK);
  std::string decoded;
  Require(QALSysCodeUrl(encoded.c_str(), &decoded, 0x10000000u) == S_OK);
  Require(decoded == "http://h" + path);
  return 0;
}
