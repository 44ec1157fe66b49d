// The framework's diagnostic trace facility.
//
// Code asks for a tracer by name and gets one only when the process's trace
// configuration lists that name; a name nobody listed leaves the caller's slot
// null, so a switched-off trace costs one pointer test:
//
//   static ZYLSysTracer* g_hubTrace = nullptr;
//   ZYLSysTrace::CreateTracer(&g_hubTrace, "HUBTRACE");      // once
//   if (g_hubTrace) g_hubTrace->Print("listening on %d", port);
//   if (g_hubTrace) g_hubTrace->ReportError(__FILE__, __LINE__, "bind failed: %d", error);
//   ZYLSysTrace::ReleaseTracer(&g_hubTrace);                  // at the end, optional
//
// The configuration is read once per process, at the first tracer request,
// from the environment variable "ZYLSysTrace" or from option files, and maps
// tracer names to at most 16 outputs (standard output, standard error, files,
// rotating files, mapped ring files). Every line is written and flushed under
// one process-wide recursive mutex. Trace calls never throw; they answer 0
// when the line was written and -1 otherwise.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>

class ZYLSysTraceManager;
class ZYLSysTraceOutput;

// The parts of a line's prefix, as bits of ZYLSysTraceMessage::prefixFlags.
enum : int {
  kZYLSysTracePrefixTime = 0x01,
  kZYLSysTracePrefixName = 0x02,
  kZYLSysTracePrefixLevel = 0x04,
  kZYLSysTracePrefixThread = 0x10,
  kZYLSysTracePrefixAll = 63,
};

// Kinds of message and their tags: "[I]", "[D]", "[W]", "[E]".
enum : int {
  kZYLSysTraceInformation = 1,
  kZYLSysTraceDebug = 2,
  kZYLSysTraceWarning = 3,
  kZYLSysTraceError = 4,
};

// What one trace call hands to its output. Every call fills its own on its
// stack, so two threads tracing through one tracer never mix their kinds or
// source positions.
struct ZYLSysTraceMessage {
  int prefixFlags = kZYLSysTracePrefixAll;
  int kind = kZYLSysTraceInformation;
  int level = 0;
  int sourceLine = 0;
  const char* tracerName = nullptr;
  const char* lineEnd = "\n";
  const char* sourceFile = nullptr;
};

class ZYLSysTracer {
 public:
  // Binds the tracer to the first output (newest first) that lists `name`
  // (null or "" mean "COMMON") in the process's configuration, reading the
  // configuration first when this is the process's first tracer. A tracer
  // that no output lists stays unbound and every call answers -1.
  explicit ZYLSysTracer(const char* name);
  // The same against another manager than the process's (tests).
  ZYLSysTracer(ZYLSysTraceManager& manager, const char* name);
  // Unbinds: lowers its output's count of tracers.
  virtual ~ZYLSysTracer();
  ZYLSysTracer(const ZYLSysTracer&) = delete;
  ZYLSysTracer& operator=(const ZYLSysTracer&) = delete;

  // printf-style information line ("[I]").
  int Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // printf-style warning line ("[W]").
  int PrintWarning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // printf-style error line ("[E]") that shows "(file : line)" in its prefix.
  int ReportError(const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // The common body of the three, for callers that forward their own
  // arguments: a line of `kind` at level 0, with a source position when
  // `file` is not null.
  int VPrint(int kind, const char* file, int line, const char* format, va_list arguments);

  bool IsBound() const { return output_ != nullptr; }
  // The output's enabled flag when the tracer was bound ("-n" clears it).
  bool IsEnabled() const { return enabled_; }
  // The output's prefix flag when the tracer was bound.
  bool IsActive() const { return active_; }
  // The output's own copy of the name; null when unbound.
  const char* Name() const { return name_; }

 private:
  void Bind(ZYLSysTraceManager& manager, const char* name);

  ZYLSysTraceManager* manager_ = nullptr;
  const char* name_ = nullptr;
  ZYLSysTraceOutput* output_ = nullptr;
  bool enabled_ = false;
  bool active_ = false;
  const char* lineEnd_ = "\n";
};

class ZYLSysTrace {
 public:
  // Creates the tracer `name` and stores it into `*slot` when it is bound and
  // active and the slot is still null (compare-and-swap: of two threads
  // racing on one slot, one tracer stays and the other is deleted). A null
  // slot does nothing.
  static void CreateTracer(ZYLSysTracer** slot, const char* name);

  // Takes the object out of the slot atomically and deletes it; serves every
  // slot-held object with a virtual destructor.
  template <class T>
  static void ReleaseTracer(T** slot) {
    if (slot == nullptr) return;
    delete std::atomic_ref<T*>(*slot).exchange(nullptr);
  }

  // Fills `buffer` with the trace folder ("<base>/ZYLSysTrace", made when
  // missing, checked to be this user's private folder): 0, or -1 when no
  // folder can be had or it does not fit.
  static int GetTraceDirectory(char* buffer, std::size_t size);
};
