/*
 * Formats discovery trace lines through one shared tracer: the two variadic functions pack their
 * arguments and pass them to Write, which fetches the tracer and drops the line when there is
 * none.
 */
#include "Sysweld/KX0HTTP.m/zyl_sys_services_trace.h"

#include <cstdarg>
#include <mutex>

#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

namespace {

ZYLSysTracer* g_servicesTracer = nullptr;

void Write(int kind, const char* format, va_list arguments) {
  ZYLSysTracer* tracer = ZYLSysServicesTracer();
  if (tracer != nullptr) tracer->VPrint(kind, __FILE__, __LINE__, format, arguments);
}

}  // namespace

ZYLSysTracer* ZYLSysServicesTracer() {
  static std::once_flag once;
  // Concurrent first callers wait here until the pointer is set, so the read below needs no lock.
  std::call_once(once, [] { ZYLSysTrace::CreateTracer(&g_servicesTracer, "Services"); });
  return g_servicesTracer;
}

void ZYLSysServicesTrace(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Write(kZYLSysTraceInformation, format, arguments);
  va_end(arguments);
}

void ZYLSysServicesReport(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Write(kZYLSysTraceError, format, arguments);
  va_end(arguments);
}

std::string ZYLSysServicesExcerpt(std::string_view text) {
  return std::string(text.substr(0, 256));
}
