#include "Sysweld/KX0HTTP.m/qal_http_tools.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>

#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_path.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/environment.h"
#include "platform/module.h"
#include "platform/os_release.h"

namespace {

// The build identifier traced by the set-up.
constexpr const char* kBuildText = __DATE__ " " __TIME__;

// Where the feature-control values of the other system's HTTP engine lived.
constexpr const char* kFeatureControl = "Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\";

ZYLSysTracer* TracerIn(ZYLSysTracer** slot) { return slot == nullptr ? nullptr : *slot; }

void ReleaseWhenAsked(ZYLSysTracer** slot, bool release) {
  if (release && slot != nullptr) ZYLSysTrace::ReleaseTracer(slot);
}

std::u16string ToUTF16(std::string_view utf8) {
  const QALUnicodeString text = QALUnicodeString::FromUTF8(utf8);
  return std::u16string(text.UTF16View());
}

std::string ToUTF8(std::u16string_view utf16) { return QALUnicodeString::FromUTF16(utf16).ToStdString(); }

// The pool size the set-up traces: ZYLSysMaxHTTPConnectionNumber, else 16.
int ConnectionLimitForTrace() {
  std::string value;
  return QALGetEnvU("ZYLSysMaxHTTPConnectionNumber", &value) ? std::atoi(value.c_str()) : 16;
}

// "QUILLON HTTP CLIENT v3.0-VQ_" + code + "-(version)-(OS)-" + program.
std::string AgentText(std::string_view code) {
  std::string text = "QUILLON HTTP CLIENT v3.0-VQ_";
  text += code;
  text += "-(";
  text += kQALSysFrameworkVersion;
  text += ")-(";
  text += QALHttpTools::GetOSName();
  text += ")-";
  text += QALHttpTools::GetExeName();
  return text;
}

const char* DriverAgentCode(char kindLetter) {
  switch (kindLetter) {
    case 'W': return "W";
    case 'D': return "U";
    case 'M': return "M";
    case 'I': return "I";
    default: return "D";
  }
}

// Changes the case of header names (see LowerHeaderNames).
template <class Change>
void ChangeHeaderNames(char* text, Change change) {
  if (text == nullptr) return;
  char* line = text;
  char* end = line;
  while (*end != '\0' && *end != '\n') ++end;
  // A text of more than one line starts with the status line.
  if (*end == '\n') line = end + 1;
  while (*line != '\0') {
    end = line;
    char* colon = nullptr;
    while (*end != '\0' && *end != '\n') {
      if (colon == nullptr && *end == ':') colon = end;
      ++end;
    }
    if (colon == nullptr) return;
    for (char* c = line; c < colon; ++c) *c = change(*c);
    if (*end == '\0') return;
    line = end + 1;
  }
}

}  // namespace

// ---- Reports -----------------------------------------------------------------

ZYLSysResult QALHttpTools::ReportError(std::uint32_t requestId, ZYLSysTracer** tracer, const char* label,
                                       const char* text, ZYLSysResult code, bool release) {
  if (code >= 0) code = static_cast<ZYLSysResult>(static_cast<std::uint32_t>(code) | 0x80070000u);
  if (ZYLSysTracer* t = TracerIn(tracer)) {
    t->ReportError(__FILE__, __LINE__, "[%08u]\t%s (%s Error=<0x%x>)", requestId, label ? label : "",
                   text ? text : "", static_cast<unsigned>(code));
  }
  ReleaseWhenAsked(tracer, release);
  return code;
}

ZYLSysResult QALHttpTools::ReportWin32Error(ZYLSysTracer** tracer, bool release, const char* format,
                                            std::uint32_t requestId, std::uint32_t code) {
  const ZYLSysResult result = static_cast<ZYLSysResult>(code | 0x80070000u);
  if (ZYLSysTracer* t = TracerIn(tracer); t != nullptr && format != nullptr) {
    t->ReportError(__FILE__, __LINE__, format, requestId, static_cast<unsigned>(result));
  }
  ReleaseWhenAsked(tracer, release);
  return result;
}

ZYLSysResult QALHttpTools::ReportOutOfMemory(std::uint32_t requestId, ZYLSysTracer** tracer, const char* label,
                                             const char* text, bool release) {
  if (ZYLSysTracer* t = TracerIn(tracer)) {
    t->ReportError(__FILE__, __LINE__, "[%08u]\t%s (Error=<E_OUTOFMEMORY> on %s)", requestId, label ? label : "",
                   text ? text : "");
  }
  ReleaseWhenAsked(tracer, release);
  return E_OUTOFMEMORY;
}

void* QALHttpTools::ReportSession(std::uint32_t requestId, ZYLSysTracer** tracer, const char* label,
                                  const char* text, void* handle, bool release) {
  if (ZYLSysTracer* t = TracerIn(tracer)) {
    // The handle as 16 hexadecimal digits after "0x": glibc's "%p" would
    // write its own "0x" (and "(nil)" for null).
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (handle == nullptr) {
      t->ReportError(__FILE__, __LINE__, "[%08u]\t%s (%s Session 0x%016" PRIXPTR ")", requestId, label ? label : "",
                     text ? text : "", value);
    } else {
      t->Print("[%08u]\t%s (%s Session 0x%016" PRIXPTR ")", requestId, label ? label : "", text ? text : "", value);
    }
  }
  ReleaseWhenAsked(tracer, release);
  return handle;
}

void QALHttpTools::GetArchTracer(ZYLSysTracer** slot) {
  if (slot != nullptr && *slot == nullptr) ZYLSysTrace::CreateTracer(slot, kQALHttpArchTracerName);
}

// ---- Set-up ------------------------------------------------------------------

void QALHttpTools::Initialize(ZYLSysTracer* tracer) {
  static std::once_flag once;
  std::call_once(once, [tracer] {
    if (tracer != nullptr) {
      InitializeRegKeys(tracer);
      return;
    }
    ZYLSysTracer* temporary = nullptr;
    GetArchTracer(&temporary);
    InitializeRegKeys(temporary);
    ZYLSysTrace::ReleaseTracer(&temporary);
  });
}

void QALHttpTools::InitializeRegKeys(ZYLSysTracer* tracer) {
  const std::string& program = GetExeName();
  if (tracer != nullptr) {
    tracer->Print("[%08u]\tQALHttpTools::InitializeRegKeys (AppName <%s>, Build <%s>)", 0u, program.c_str(),
                  kBuildText);
    // There is no Internet Explorer whose version could be traced.
    tracer->Print("[%08u]\tQALHttpTools::InitializeRegKeys (IE <%s>, IESVC <%s>, KB <%s>)", 0u, "", "", "");
  }
  if (!program.empty()) {
    struct Row {
      const char* variable;  // null: always
      platform::RegistryHive root;
      const char* key;
      const char* valueName;  // null: the program's file name
      std::uint32_t value;
    };
    constexpr platform::RegistryHive kUser = platform::RegistryHive::kCurrentUser;
    constexpr platform::RegistryHive kMachine = platform::RegistryHive::kLocalMachine;
    const Row rows[] = {
        {nullptr, kUser, "FEATURE_SKIP_POST_RETRY_ON_INTERNETWRITEFILE_KB895954", nullptr, 1},
        {"QALHTTP_ENABLE_KB843289", kMachine, "FEATURE_FIX_CHUNKED_PROXY_SCRIPT_DOWNLOAD_KB843289", nullptr, 1},
        {"QALHTTP_ENABLE_KB914453", kUser, "FEATURE_CHUNK_TIMEOUT_KB914453", nullptr, 1},
        {"QALHTTP_ENABLE_KB914453", kUser, "FEATURE_CHUNK_TIMEOUT_KB914453", "ChunkSelectTimeout", 0xFFFFFFFFu},
        {"QALHTTP_ENABLE_KB936882", kUser, "FEATURE_CERT_TRUST_VERIFIED_KB936882", nullptr, 1},
        {"QALHTTP_ENABLE_KB886801", kMachine, "FEATURE_WAIT_TIME_THREAD_TERMINATE_KB886801", nullptr, 1},
        {"QALHTTP_ENABLE_KB886801", kMachine, "FEATURE_WAIT_TIME_THREAD_TERMINATE_KB886801",
         "ThreadTerminateWaitTime", 2000},
    };
    for (const Row& row : rows) {
      std::string ignored;
      if (row.variable != nullptr && !platform::GetEnvironmentVariable(row.variable, ignored)) continue;
      const std::string path = std::string(kFeatureControl) + row.key;
      CreateRegKey(tracer, row.root, row.valueName ? row.valueName : program.c_str(), path.c_str(), row.value,
                   false);
    }
  }
  // The connection limit belongs to the HTTP layer on libcurl; until it takes
  // it over, the value is traced.
  if (tracer != nullptr) {
    tracer->Print("[%08u]\tQALHttpTools::InitializeRegKeys (InternetSetOption MAX_CONNS = %d)", 0u,
                  ConnectionLimitForTrace());
  }
}

void QALHttpTools::SetBrowserEmulation() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string text;
    const std::uint32_t value =
        QALGetEnvU("ZYLSysHSHTMLRenderingMode", &text) ? static_cast<std::uint32_t>(std::atoi(text.c_str())) : 11001;
    ZYLSysTracer* tracer = nullptr;
    GetArchTracer(&tracer);
    CreateRegKey(tracer, platform::RegistryHive::kCurrentUser, GetExeName().c_str(),
                 (std::string(kFeatureControl) + "FEATURE_BROWSER_EMULATION").c_str(), value, true);
    ZYLSysTrace::ReleaseTracer(&tracer);
  });
}

ZYLSysResult QALHttpTools::CreateRegKey(ZYLSysTracer* tracer, platform::RegistryHive root, const char* valueName,
                                        const char* keyPath, std::uint32_t value, bool isVolatile) {
  if (tracer != nullptr) {
    tracer->Print("[%08u]\tQALHttpTools::CreateRegKey (%s\\%s <%s> = %u%s, not written: no HTTP engine here reads it)",
                  0u, platform::RegistryHiveName(root), keyPath ? keyPath : "", valueName ? valueName : "", value,
                  isVolatile ? ", volatile" : "");
  }
  return S_OK;
}

ZYLSysResult QALHttpTools::ReadRegKeys(ZYLSysTracer* tracer, platform::RegistryHive root, const char* keyPath,
                                       const char* valueName, std::uint32_t* out) {
  if (out == nullptr || keyPath == nullptr || valueName == nullptr) return E_INVALIDARG;
  *out = 0;
  const platform::RegistryStore store(platform::RegistryDefaultRoot());
  platform::RegistryKey key;
  if (store.OpenKey(root, keyPath, platform::RegistryView::kDefault, false, key)) return E_FAIL;
  platform::RegistryValue read;
  std::uint32_t error = key.ReadValue(valueName, read).code;
  if (error == 0) {
    if (read.type != platform::RegistryValue::Type::kInteger) {
      error = platform::kInvalidData;
    } else {
      *out = static_cast<std::uint32_t>(std::strtoll(read.data.c_str(), nullptr, 10));
    }
  }
  if (tracer != nullptr) {
    tracer->Print("[%08u]\tQALHttpTools::ReadRegKeys (RegQueryValueExA Error 0x%x) %s = %d", 0u, error, valueName,
                  static_cast<int>(*out));
  }
  return static_cast<ZYLSysResult>(error);
}

// ---- Texts and folders -------------------------------------------------------

const std::string& QALHttpTools::GetExeName() {
  static const std::string name = [] {
    std::string path;
    if (platform::ExecutablePath(path)) return std::string();
    std::string file = path.substr(path.rfind('/') + 1);
    if (file.size() > 1023) file.resize(1023);
    return file;
  }();
  return name;
}

std::string QALHttpTools::GetOSName() {
  const std::string content = platform::ReadOsRelease();
  return platform::OsReleaseValue(content, "NAME") + " " + platform::OsReleaseValue(content, "VERSION_ID");
}

std::string QALHttpTools::BuildDriverUserAgent(char kindLetter, ZYLSysTracer*, std::uint32_t) {
  return AgentText(DriverAgentCode(kindLetter));
}

const char* QALHttpTools::GetDriverUserAgent(char kindLetter, ZYLSysTracer* tracer, std::uint32_t requestId) {
  static std::once_flag once;
  static const std::string* agent = nullptr;
  std::call_once(once, [&] {
    try {
      agent = new std::string(BuildDriverUserAgent(kindLetter, tracer, requestId));
    } catch (const std::bad_alloc&) {
      ReportOutOfMemory(requestId, &tracer, "QALHttpDriver::ManageUerAgent", "lUserAgent", false);
    }
  });
  return agent == nullptr ? nullptr : agent->c_str();
}

const char* QALHttpTools::BuildUserAgent(char kindLetter, ZYLSysTracer* tracer, std::uint32_t requestId) {
  static const char* const kCodes[] = {"MS", "C", "Other"};
  const int kind = kindLetter == 'A' ? 0 : kindLetter == 'D' ? 1 : 2;
  static std::once_flag once[3];
  static const std::string* agents[3] = {};
  std::call_once(once[kind], [&] {
    try {
      agents[kind] = new std::string(AgentText(kCodes[kind]));
    } catch (const std::bad_alloc&) {
      ReportOutOfMemory(requestId, &tracer, "QALHttpDriver::ManageUerAgent", "lUserAgent", false);
    }
  });
  return agents[kind] == nullptr ? nullptr : agents[kind]->c_str();
}

std::u16string QALHttpTools::GetWebViewTempFolder(ZYLSysTracer* tracer) {
  static const std::string folder = [] {
    std::string base = ToUTF8(GetEnvW(u"QMB_TVX_TMP"));
    if (base.empty()) {
      // The user's own data folder, never the shared temporary folder.
      ZYLSysPath data;
      if (ZYLSysSucceeded(data.BuildFromPublicDocuments())) base = data.ToUTF8() + "/Quorvane";
    }
    return base.empty() ? std::string() : base + "/VqTempWebview2/";
  }();
  if (tracer != nullptr) tracer->Print("\tlocalGetTempDirectory (TEMP=%s)", folder.c_str());
  return ToUTF16(folder);
}

std::u16string QALHttpTools::GetWebViewInstallFolder(ZYLSysTracer* tracer) {
  static const std::string folder = [] {
    const std::string base = ToUTF8(GetEnvW(u"ZYLSysDlgWebviewInstallFolder"));
    return base.empty() ? std::string() : base + "/msedgewebview2";
  }();
  if (tracer != nullptr && !folder.empty()) {
    tracer->Print("\tlocalGetWebviewInstallDirectory (Changing Webview Install Folder to=<%s>!!!!!!!!!!!!!!!!!!!!!!)",
                  folder.c_str());
  }
  return ToUTF16(folder);
}

std::u16string QALHttpTools::GetEnvW(std::u16string_view name) {
  std::string value;
  if (name.empty() || !platform::GetEnvironmentVariable(ToUTF8(name), value)) return {};
  return ToUTF16(value);
}

bool QALHttpTools::IsCookieShareSession(ZYLSysTracer*) {
  static const bool shared = QALGetEnvU("QALHTTPCookieShareSession");
  return shared;
}

std::uint32_t QALHttpTools::NextRequestId() {
  static std::atomic<std::uint32_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool QALHttpTools::IsUsableReturnCode(int code) { return !((code >= -199 && code <= -1) || code <= -500); }

// ---- Encodings ---------------------------------------------------------------

ZYLSysResult QALHttpTools::PercentEncode(const QALUnicodeString& in, QALUnicodeString& out) {
  if (in.IsEmpty()) return E_INVALIDARG;
  const std::string utf8 = in.ToStdString();
  if (utf8.empty()) return kQALHttpEmptyUtf8;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(utf8.size() * 3);
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsAlnum(byte) || std::string_view("!'()*-._~").find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  out = QALUnicodeString::FromUTF8(encoded);
  return S_OK;
}

void QALHttpTools::LowerHeaderNames(char* text) {
  ChangeHeaderNames(text, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
}

void QALHttpTools::UpperHeaderNames(char* text) {
  ChangeHeaderNames(text, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
}

bool QALHttpTools::NeedsEscape(unsigned char byte) {
  return !(IsAlnum(byte) || (byte != 0 && std::string_view("!$%&'()*+,-.:;=@_~").find(static_cast<char>(byte)) !=
                                               std::string_view::npos));
}

bool QALHttpTools::IsAlnum(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
}

bool QALHttpTools::IsToken(std::string_view text) {
  if (text.empty()) return false;
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  for (const char c : text) {
    if (!IsAlnum(static_cast<unsigned char>(c)) && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string QALHttpTools::PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void QALHttpTools::ToLowerAscii(char* byte) {
  if (byte != nullptr && *byte >= 'A' && *byte <= 'Z') *byte = static_cast<char>(*byte - 'A' + 'a');
}

ZYLSysResult QALSysBase64Encode(const void* bytes, std::size_t length, std::string* out) {
  if (bytes == nullptr || out == nullptr) return E_FAIL;
  out->clear();
  if (length == 0) return S_OK;
  // Four characters for every three bytes, checked before anything is made.
  if (length / 3 >= (std::numeric_limits<std::size_t>::max() - 4) / 4) return E_OUTOFMEMORY;
  const std::size_t size = (length + 2) / 3 * 4;
  try {
    out->resize(size);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // The encoder takes an int length: whole groups of three bytes at a time.
  constexpr std::size_t kChunk = 3 * 1024 * 1024;
  const auto* from = static_cast<const unsigned char*>(bytes);
  auto* to = reinterpret_cast<unsigned char*>(out->data());
  for (std::size_t done = 0; done < length;) {
    const std::size_t take = std::min(kChunk, length - done);
    // EVP_EncodeBlock writes a NUL after the text; the string's own
    // terminator takes the last one.
    to += EVP_EncodeBlock(to, from + done, static_cast<int>(take));
    done += take;
  }
  return S_OK;
}

std::size_t QALHttpFrameChunk(std::string& frame, const char* data, std::size_t length) {
  char sizeLine[24];
  const int sizeLength = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", length);
  frame.assign(sizeLine, static_cast<std::size_t>(sizeLength));
  frame.append(data, length);
  frame.append("\r\n");
  return static_cast<std::size_t>(sizeLength);
}
