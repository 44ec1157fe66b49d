// The tracer "Services" of tenant and service discovery.
#pragma once

#include <string>
#include <string_view>

class ZYLSysTracer;

// The tracer, made once per process (null when the trace configuration does
// not switch it on).
ZYLSysTracer* ZYLSysServicesTracer();
// An information line.
void ZYLSysServicesTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An error line (a failure the step reports).
void ZYLSysServicesReport(const char* format, ...) __attribute__((format(printf, 1, 2)));
// At most the first 256 bytes of a text that came from outside.
std::string ZYLSysServicesExcerpt(std::string_view text);
