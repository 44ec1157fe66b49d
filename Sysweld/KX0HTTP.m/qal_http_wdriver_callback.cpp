// The WinINet-style driver's status callback, dialogs, credentials and
// security options (see qal_http_wdriver.h).
//
// The callback runs on the thread doing the layer's work (its own, or a driver
// thread waiting for its operation) for any handle of any driver;
// it never takes the record's lock. It writes the record's error code, the
// result of a completed operation and the flags, then sets the event the
// driver thread waits on; the waiter reads them after the wait.
#include <cstdint>
#include <mutex>

#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_http_wdriver.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_event.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

namespace {

void* AsPointer(platform::HttpHandle handle) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle)); }

// The callback's tracer "HTTPARCH", made on first use.
ZYLSysTracer* CallbackTracer() {
  static ZYLSysTracer* tracer = [] {
    ZYLSysTracer* made = nullptr;
    QALHttpTools::GetArchTracer(&made);
    return made;
  }();
  return tracer;
}

const char* NoticeName(std::uint32_t status) {
  switch (status) {
    case 10: return "INTERNET_STATUS_RESOLVING_NAME";
    case 11: return "INTERNET_STATUS_NAME_RESOLVED";
    case 20: return "INTERNET_STATUS_CONNECTING_TO_SERVER";
    case 21: return "INTERNET_STATUS_CONNECTED_TO_SERVER";
    case 30: return "INTERNET_STATUS_SENDING_REQUEST";
    case 31: return "INTERNET_STATUS_REQUEST_SENT";
    case 40: return "INTERNET_STATUS_RECEIVING_RESPONSE";
    case 41: return "INTERNET_STATUS_RESPONSE_RECEIVED";
    case 50: return "INTERNET_STATUS_CLOSING_CONNECTION";
    case 51: return "INTERNET_STATUS_CONNECTION_CLOSED";
    case 60: return "INTERNET_STATUS_HANDLE_CREATED";
    case 70: return "INTERNET_STATUS_HANDLE_CLOSING";
    case 80: return "INTERNET_STATUS_DETECTING_PROXY";
    case 100: return "INTERNET_STATUS_REQUEST_COMPLETE";
    case 110: return "INTERNET_STATUS_REDIRECT";
    case 120: return "INTERNET_STATUS_INTERMEDIATE_RESPONSE";
    case 200: return "INTERNET_STATUS_STATE_CHANGE";
    case 320: return "INTERNET_STATUS_COOKIE_SENT";
    case 321: return "INTERNET_STATUS_COOKIE_RECEIVED";
    case 325: return "INTERNET_STATUS_P3P_HEADER";
    case 327: return "INTERNET_STATUS_COOKIE_HISTORY";
    default: return "default";
  }
}

// The certificate errors a dialog would offer to accept.
bool IsCertificateError(std::uint32_t error) {
  switch (error) {
    case 12037: case 12038: case 12044: case 12045: case 12055: case 12057: case 12169: case 12170: return true;
    default: return false;
  }
}

// The check each relaxing bit turns off.
struct RelaxedCheck {
  std::uint32_t bit;
  const char* name;
};
constexpr RelaxedCheck kRelaxedChecks[] = {
    {platform::http_security::kIgnoreUnknownCa, "unknown certificate authority"},
    {platform::http_security::kIgnoreCommonName, "certificate name"},
    {platform::http_security::kIgnoreDate, "certificate date"},
    {platform::http_security::kIgnoreRevocation, "certificate revocation"},
};

}  // namespace

void QALHttpWDriver::inetCallBackFn(const platform::HttpNotice& notice) {
  if (notice.handle == 0) return;
  auto* info = static_cast<QALHttpAsyncInternetInfo*>(notice.context);
  ZYLSysTracer* tracer = CallbackTracer();
  const std::uint32_t id = info != nullptr ? info->requestId : 0;
  if (tracer != nullptr) {
    tracer->Print("[%08u]\tQALHttpWDriver::inetCallBackFn[Handle=<%p> Req=<%p>] (status=<%X>)", id,
                  AsPointer(notice.handle), info != nullptr ? AsPointer(info->requestHandle) : nullptr, notice.status);
  }
  if (info == nullptr) return;
  info->errorCode = 0;
  const auto trace = [&] {
    if (tracer != nullptr) {
      tracer->Print("[%08u]\tQALHttpWDriver::inetCallBackFn[Handle=%p] (%s)", id, AsPointer(notice.handle),
                    NoticeName(notice.status));
    }
  };
  switch (notice.status) {
    case 21:
      // The layer frames a chunked upload itself and never sends a
      // Content-Length with it: nothing to remove.
      break;
    case 41:
      trace();
      if (notice.hasInformation) {
        info->receivedBytes += static_cast<std::int64_t>(notice.result);
        if (tracer != nullptr) {
          tracer->Print("[%08u]\tQALHttpWDriver::inetCallBackFn (INTERNET_STATUS_RESPONSE_RECEIVED size=<%d>)", id,
                        static_cast<int>(notice.result));
        }
      } else if (tracer != nullptr) {
        tracer->PrintWarning(
            "[%08u]\tQALHttpWDriver::inetCallBackFn (Error INTERNET_STATUS_RESPONSE_RECEIVED SizeRecvData=%lld or "
            "wrong size=%ld)",
            id, static_cast<long long>(info->receivedBytes.load()), 0L);
      }
      break;
    case 50:
    case 51:
      trace();
      if (info->connectionState != nullptr) info->connectionState->closed = true;
      break;
    case 60:
      // The layer answers every open at once with its handle, which the
      // driver stores itself; the notice only wakes a waiter (or tells the
      // failure of a creation).
      trace();
      if (!notice.hasInformation) {
        info->errorCode = kQALHttpNoInformation;
      } else if (notice.result == 0) {
        info->errorCode = ZYLSysResultFromWin32(notice.error);
      }
      info->handleCreatedEvent->Set();
      break;
    case 70:
      trace();
      info->closingEvent->Set();
      break;
    case 80:
      trace();
      if (info->connectionState != nullptr) info->connectionState->closed = false;
      break;
    case 100: {
      if (tracer != nullptr) {
        tracer->Print("[%08u]\tQALHttpWDriver::inetCallBackFn (INTERNET_STATUS_REQUEST_COMPLETE: pRes=<%p>, "
                      "dwError=<%d> dwResult=<%p>)",
                      id, AsPointer(notice.handle), notice.hasInformation ? static_cast<int>(notice.error) : -666,
                      notice.hasInformation ? AsPointer(notice.result) : AsPointer(static_cast<std::uint64_t>(-666)));
      }
      if (!notice.hasInformation) {
        info->errorCode = kQALHttpNoInformation;
      } else if (notice.error != 0) {
        info->errorCode = ZYLSysResultFromWin32(notice.error);
      }
      info->lastResult = notice.result;
      switch (info->state.load()) {
        case kQALHttpStateSending:
        case kQALHttpStateQuerying:
          // A failed query answers its error as a failure (0x8007xxxx), never
          // as a bare positive number a caller would take for success.
          info->requestComplete = true;
          info->completionEvent->Set();
          break;
        case kQALHttpStateEnding:
        case kQALHttpStateReading:
          info->completionEvent->Set();
          break;
        default:
          break;  // no thread waits
      }
      break;
    }
    default:
      trace();
      break;
  }
}

// ---- Dialogs and credentials ---------------------------------------------------------

ZYLSysResult QALHttpWDriver::Authenticate(const char* /*url*/, int /*status*/, const char* /*rawHeaders*/,
                                          std::size_t /*rawLength*/) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpWDriver::Authenticate", id);
  if (info_ == nullptr) return Report("QALHttpWDriver::Authenticate", "_InternetInfo == NULL", E_FAIL);
  platform::HttpDialogRequest question;
  question.connection = info_->connectionHandle;
  question.request = info_->requestHandle;
  question.error = kQALHttpErrorIncorrectPassword;
  question.parentWindow = parentWindow_;
  const std::uint32_t answer = platform::HttpShowDialog(question);
  if (answer == kQALHttpErrorForceRetry) return 0;
  return QALHttpTools::ReportWin32Error(&tracer_, false, "[%08u]\tQALHttpWDriver::Authenticate "
                                        "(InternetErrorDlg Error 0x%x)", id, answer);
}

ZYLSysResult QALHttpWDriver::DisplayDlg(std::uint32_t error) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriverBase::DisplayDlg", id);
  if (IsCertificateError(error)) {
    // No dialog ever accepts a certificate: the failure is answered.
    return QALHttpTools::ReportWin32Error(&tracer_, false, "[%08u]\tQALHttpWDriver::DisplayDlg "
                                          "(certificate refused, Error 0x%x)", id, error);
  }
  platform::HttpDialogRequest question;
  if (info_ != nullptr) {
    question.connection = info_->connectionHandle;
    question.request = info_->requestHandle;
  }
  question.error = error;
  question.parentWindow = parentWindow_;
  const std::uint32_t answer = platform::HttpShowDialog(question);
  if (answer == 0 || answer == kQALHttpErrorForceRetry) return 0;
  return QALHttpTools::ReportWin32Error(&tracer_, false, "[%08u]\tQALHttpWDriver::DisplayDlg "
                                        "(InternetErrorDlg Error 0x%x)", id, answer);
}

ZYLSysResult QALHttpWDriver::AddAuthentication() {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpWDriver::AddAuthentication", id);
  if (info_ == nullptr) return Report("QALHttpWDriver::AddAuthentication", "_InternetInfo == NULL", E_FAIL);
  if ((requestState_ & kQALHttpStateCredentialsOnConnection) == 0) return 0;
  // The client's server credentials go on its own request, which answers a
  // challenge with them; the shared connection never carries them.
  TraceLine("[%08u]\tQALHttpWDriver::AddAuthentication (credentials of the client)", id);
  platform::HttpBackend& layer = platform::HttpLayer();
  if (!layer.SetTextOption(info_->requestHandle, platform::HttpOption::kUserName, userName_) ||
      !layer.SetTextOption(info_->requestHandle, platform::HttpOption::kPassword, password_)) {
    return QALHttpTools::ReportWin32Error(&tracer_, false, "[%08u]\tQALHttpWDriver::AddAuthentication "
                                          "(InternetSetOptionA Error 0x%x)", id, platform::HttpLastError());
  }
  return 0;
}

// ---- Security ------------------------------------------------------------------

std::uint32_t QALHttpWDriver::AllowedSecurityFlags() const {
  if (ignoreCertErrorsForbidden_) return 0;
  std::uint32_t allowed = 0;
  for (const RelaxedCheck& check : kRelaxedChecks) allowed |= securityFlags_ & check.bit;
  return allowed;
}

ZYLSysResult QALHttpWDriver::ZYLHttpSetSecurityOptions() {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpWDriver::ZYLHttpSetSecurityOptions", id);
  if (info_ == nullptr || info_->requestHandle == 0) {
    return Report("QALHttpWDriver::ZYLHttpSetSecurityOptions", "_InternetInfo == NULL", E_FAIL);
  }
  const std::uint32_t flags = AllowedSecurityFlags();
  if (flags != securityFlags_) {
    TraceWarning("[%08u]\tQALHttpWDriver::ZYLHttpSetSecurityOptions (Host=<%s> security flags <0x%x> not applied%s)",
                 id, serverHost_.c_str(), securityFlags_ & ~flags,
                 ignoreCertErrorsForbidden_ ? ": PreventIgnoreCertErrors" : ": unknown checks");
  }
  if (flags == 0) return 0;
  if (!platform::HttpLayer().SetOption(info_->requestHandle, platform::HttpOption::kSecurityFlags, flags)) {
    return QALHttpTools::ReportWin32Error(&tracer_, false, "[%08u]\tQALHttpWDriver::ZYLHttpSetSecurityOptions "
                                          "(InternetQueryOption (2) Error 0x%x)", id, platform::HttpLastError());
  }
  for (const RelaxedCheck& check : kRelaxedChecks) {
    if ((flags & check.bit) != 0) {
      TraceWarning("[%08u]\tQALHttpWDriver::ZYLHttpSetSecurityOptions (Host=<%s> runs without the %s check)", id,
                   serverHost_.c_str(), check.name);
    }
  }
  return 0;
}

ZYLSysResult QALHttpWDriver::GetAndApplySecurityContext() {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpWDriver::GetAndApplySecurityContext", id);
  if (certificateFunction_ == nullptr) return E_FAIL;
  if (info_ == nullptr) return Report("QALHttpWDriver::GetAndApplySecurityContext", "_InternetInfo == NULL", E_FAIL);
  void* context = certificateFunction_();
  if (context == nullptr) return E_FAIL;
  // The layer takes no client certificate: the context is only traced.
  TraceWarning("[%08u]\tQALHttpWDriver::GetAndApplySecurityContext (client certificate <%p> not used)", id, context);
  return 0;
}
