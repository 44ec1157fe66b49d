// The login panel's cookie-change message on ordinary and hostile texts of
// the same size (64 KiB, and 256 KiB, the largest taken, to show the
// growth): the parse of the message and the search for the changed cookie
// (both lists as name -> value maps). Hostile shapes: thousands of one-byte
// pairs, separators only, the middle marker repeated in the old list, one
// huge value, and many pairs of one name. The ratio of a hostile case to the
// ordinary one shows the cost curve; it is meant to stay near linear.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_cookie_text.h"

namespace {

std::string Repeat(const std::string& unit, std::size_t size) {
  std::string text;
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

std::string Message(const std::string& before, const std::string& after) {
  return "VqprevCOOKIES<" + before + ">VqnewCOOKIES<" + after + ">VqnewCOOKIESend";
}

// Both lists of one message share the size.
std::vector<std::string> Texts(std::size_t size) {
  const std::size_t half = size / 2;
  std::string ordinaryBefore;
  for (int i = 0; ordinaryBefore.size() < half; ++i) {
    ordinaryBefore += "session_cookie_" + std::to_string(i) + "=" + std::string(40, 'v') + "; ";
  }
  return {
      Message(ordinaryBefore, ordinaryBefore + "added=1"),                         // ordinary
      Message(Repeat("a=1; ", half), Repeat("b=2;", half)),                        // one-byte pairs
      Message(Repeat(";", half), Repeat("; ", half) + "x=1"),                       // separators only
      Message(Repeat(">VqnewCOOKIES<", half), "x=1"),                               // the marker repeated
      Message("a=1", "a=" + std::string(size, 'v')),                                // one huge value
      Message(Repeat("same=1; ", half), Repeat("same=2; ", half)),                  // one name many times
  };
}

void ChangedCookie(benchmark::State& state) {
  const std::string text = Texts(static_cast<std::size_t>(state.range(1)))[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    std::string before;
    std::string after;
    bool parsed = ParseCookieChangeMessage(text, before, after);
    auto name = ChangedCookieName(before, after);
    benchmark::DoNotOptimize(parsed);
    benchmark::DoNotOptimize(name);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  static const char* const kNames[] = {"ordinary", "one-byte pairs", "separators", "marker repeated", "huge value",
                                       "one name"};
  state.SetLabel(kNames[state.range(0)]);
}

BENCHMARK(ChangedCookie)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {64 << 10, 256 << 10}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
