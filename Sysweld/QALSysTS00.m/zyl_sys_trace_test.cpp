// The trace facility's configuration, binding and message path, in this
// process: each test configures a manager of its own from texts (the
// process's own manager reads the environment once and is left alone).
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_trace_manager.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace_test_support.h"

namespace {

using zyl_trace_testing::TemporaryFolder;
using zyl_trace_testing::WriteFile;

// One output as a test describes it: target, names in order, settings.
struct ExpectedOutput {
  std::string target;
  std::vector<std::string> names;
  // From here on the defaults are what an output carries when its entry gives no option, so a case
  // sets only what differs.
  bool enabled = true;
  int minLevel = 0;
  int maxLevel = 1024;
  int mapSize = 0;
  bool localTime = false;
  int rotateCount = 0;
  int rotateSize = 0;
};

// The outputs of a manager in the order they were made (slot 15 down).
std::vector<ExpectedOutput> OutputsOf(const ZYLSysTraceManager& manager) {
  std::vector<ExpectedOutput> outputs;
  // Slots are filled downwards without gaps, so the first empty one ends the list.
  for (int slot = ZYLSysTraceManager::kOutputSlots - 1; slot >= 0; --slot) {
    const ZYLSysTraceOutput* output = manager.Output(slot);
    if (output == nullptr) break;
    ExpectedOutput seen;
    seen.target = output->Target();
    for (std::size_t i = 0; i < output->NameCount(); ++i) seen.names.push_back(output->Name(i));
    seen.enabled = output->Enabled();
    seen.minLevel = output->MinLevel();
    seen.maxLevel = output->MaxLevel();
    seen.mapSize = output->MapSize();
    seen.localTime = output->LocalTime();
    seen.rotateCount = output->RotateCount();
    seen.rotateSize = output->RotateSize();
    outputs.push_back(seen);
  }
  return outputs;
}

// Turns a list of outputs into one text, so that a single string comparison covers order, names
// and settings, and a failure prints both lists whole. A plain output reads "[STDOUT: A levels
// 0-1024 map 0 rotate 0x0]"; "disabled" and "local" appear only when they apply.
std::string Describe(const std::vector<ExpectedOutput>& outputs) {
  std::ostringstream text;
  for (const ExpectedOutput& output : outputs) {
    text << "[" << output.target << ":";
    for (const std::string& name : output.names) text << " " << name;
    text << (output.enabled ? "" : " disabled") << " levels " << output.minLevel << "-" << output.maxLevel << " map "
         << output.mapSize << (output.localTime ? " local" : "") << " rotate " << output.rotateCount << "x"
         << output.rotateSize << "]";
  }
  return text.str();
}

// Configure makes this output even without a variable or a folder. It takes slot 15 and therefore
// leads every expected list.
const ExpectedOutput kCommon{"STDOUT_COMMON", {"COMMON"}};

// A result of -1 does not mean that nothing was made: outputs from entries before the failing one
// stay, and the failing entry may itself leave an output without names.
struct VariableCase {
  const char* label;
  std::string variable;
  int result;  // of ParseVariable
  std::vector<ExpectedOutput> outputs;
};

// Feeds one variable text per case to a configured manager and compares all resulting outputs, not
// just the return value, so that side effects of a failing entry show as well.
TEST(ZYLSysTraceConfigurationTest, VariableSyntaxesMakeTheirOutputs) {
  ExpectedOutput rotating{"hub.txt", {"HUBTRACE", "HTTP"}};
  rotating.rotateCount = 3;
  rotating.rotateSize = 100000;
  ExpectedOutput disabled{"trace.txt", {"HUBTRACE"}};
  disabled.enabled = false;
  // The switch -i1 raises the lowest level to 1, while -l1 below lowers the highest to 1; each
  // leaves the other bound at its default.
  ExpectedOutput silenced{"STDOUT", {"QUIET"}};
  silenced.minLevel = 1;
  ExpectedOutput capped{"STDOUT", {"CAPPED"}};
  capped.maxLevel = 1;
  ExpectedOutput ring{"ring.bin", {"RING"}};
  ring.mapSize = 100;
  // The case asks for 99999 and gets the cap.
  ExpectedOutput bigRing{"big.bin", {"BIG"}};
  bigRing.mapSize = 8192;
  ExpectedOutput local{"STDERR", {"A"}};
  local.localTime = true;
  ExpectedOutput optionLocal{"x.txt", {"A", "B"}};
  optionLocal.localTime = true;
  optionLocal.enabled = false;

  // Texts come in two syntaxes, long options such as --name and lines of one-letter switches; a
  // text that does not fit the first is tried as the second, which is why "--name A --name B -o"
  // still yields STDOUT with A and B. The lengths in the last two cases count the five characters
  // of "-o A ": 5 + 506 = 511 is refused, 5 + 505 = 510 is read, and then only the run of B is
  // dropped as too long a name.
  const std::vector<VariableCase> cases = {
      {"line syntax, file and two names", "-f hub.txt HUBTRACE HTTP", 0, {kCommon, {"hub.txt", {"HUBTRACE", "HTTP"}}}},
      {"file name right after the letter", "-fhub.txt HUBTRACE", 0, {kCommon, {"hub.txt", {"HUBTRACE"}}}},
      {"-s and capitals", "-S hub.txt HUBTRACE,-O OUT,-E ERR", 0,
       {kCommon, {"hub.txt", {"HUBTRACE"}}, {"STDOUT", {"OUT"}}, {"STDERR", {"ERR"}}}},
      {"a later entry naming a taken name fails and stops",
       "-f hub.txt HUBTRACE HTTP,-o HTTP,-e LATER",
       -1,
       {kCommon, {"hub.txt", {"HUBTRACE", "HTTP"}}, {"STDOUT", {}}}},
      {"every separator cuts entries", "-o A;-e B|-f c.txt C:-f d.txt D", 0,
       {kCommon, {"STDOUT", {"A"}}, {"STDERR", {"B"}}, {"c.txt", {"C"}}, {"d.txt", {"D"}}}},
      {"empty entries are skipped", ",,;-o A;;", 0, {kCommon, {"STDOUT", {"A"}}}},
      {"a name given twice is kept once", "-o A A,-o A", 0, {kCommon, {"STDOUT", {"A"}}}},
      {"option syntax with rotation",
       "--name HUBTRACE HTTP --file hub.txt --rotate-file-count 3 --rotate-file-size 100000",
       0,
       {kCommon, rotating}},
      {"option syntax, -o wins over -e and file", "--name A -e -o --file f.txt", 0, {kCommon, {"STDOUT", {"A"}}}},
      {"option syntax, -e wins over file", "--file f.txt -e --name A", 0, {kCommon, {"STDERR", {"A"}}}},
      {"option syntax, local time and disabled", "--name A B --file x.txt --local-time -n", 0, {kCommon, optionLocal}},
      {"option syntax, a quoted file name", "--name A --file \"my trace.txt\"", 0,
       {kCommon, {"my trace.txt", {"A"}}}},
      {"option syntax ignores a rotation value atoi makes 0", "--name A --file r.txt --rotate-file-count x", 0,
       {kCommon, {"r.txt", {"A"}}}},
      {"a long option with an equals sign is no option and no line", "--name=HUBTRACE", -1, {kCommon}},
      {"a word before any option is no option syntax; the line finds no target", "HUBTRACE --name A", -1, {kCommon}},
      {"an option twice falls to the line syntax", "--name A --name B -o", 0, {kCommon, {"STDOUT", {"A", "B"}}}},
      {"-n then -f then a name", "-n -f trace.txt HUBTRACE", 0, {kCommon, disabled}},
      {"-i1 silences", "-o -i1 QUIET", 0, {kCommon, silenced}},
      {"-i with 0 is ignored, -l caps", "-o -i0 -l1 CAPPED", 0, {kCommon, capped}},
      {"-l beyond 1024 is capped", "-o -l5000 CAPPED2", 0, {kCommon, {"STDOUT", {"CAPPED2"}}}},
      {"only the first -m counts", "-f ring.bin -m100 -m200 RING", 0, {kCommon, ring}},
      {"-m is capped at 8192", "-f big.bin -m99999 BIG", 0, {kCommon, bigRing}},
      {"--local-time in the line syntax", "-e --local-time A", 0, {kCommon, local}},
      {"no target", "HUBTRACE HTTP", -1, {kCommon}},
      {"-f without a file name", "HUBTRACE -f", -1, {kCommon}},
      {"a dash inside a name names the target", "HUB-ERR", 0, {kCommon, {"STDERR", {"HUB-ERR"}}}},
      {"511 characters are ignored whole", "-o A " + std::string(506, 'B'), -1, {kCommon}},
      // A name longer than 63 characters is skipped without error.
      {"510 characters are read", "-o A " + std::string(505, 'B'), 0, {kCommon, {"STDOUT", {"A"}}}},
  };
  for (const VariableCase& test : cases) {
    SCOPED_TRACE(test.label);
    // Each case needs its own manager: a name taken by one output is refused for another, so
    // leftovers would change the next result.
    ZYLSysTraceManager manager;
    // The false leaves the outputs closed; only their settings matter here. COMMON exists from
    // this call on, before the variable is parsed.
    ASSERT_EQ(0, manager.Configure(nullptr, nullptr, false));
    EXPECT_EQ(test.result, manager.ParseVariable(test.variable));
    EXPECT_EQ(Describe(test.outputs), Describe(OutputsOf(manager)));
  }
}

// Each block fills a new manager up to one limit, steps over it, and then checks that the refusal
// left what was there usable.
TEST(ZYLSysTraceConfigurationTest, LimitsOfNamesTargetsAndSlots) {
  {
    SCOPED_TRACE("64 names fit an output, the 65th is refused");
    ZYLSysTraceManager manager;
    manager.Configure(nullptr, nullptr, false);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(0, manager.AddTracerName("STDOUT", ("N" + std::to_string(i)).c_str()));
    EXPECT_EQ(-1, manager.AddTracerName("STDOUT", "N64"));
    // A name already listed succeeds even on a full output, since nothing has to be added.
    EXPECT_EQ(0, manager.AddTracerName("STDOUT", "N0"));
  }
  {
    SCOPED_TRACE("a target of 64 characters is refused, 63 accepted");
    ZYLSysTraceManager manager;
    manager.Configure(nullptr, nullptr, false);
    EXPECT_EQ(-1, manager.AddTracerName(std::string(64, 't').c_str(), "A"));
    // The same name A is accepted now, so the refused call above did not reserve it.
    EXPECT_EQ(0, manager.AddTracerName(std::string(63, 't').c_str(), "A"));
    EXPECT_EQ(-1, manager.ParseOptionEntry("--name B --file " + std::string(64, 'u')));
    // The line syntax reads at most 63 characters of a file name.
    EXPECT_EQ(0, manager.ParseLine("-f " + std::string(70, 'v') + " C"));
    // COMMON holds slot 15 and the target of 63 characters slot 14. Finding this one in 13 also
    // shows that the refused targets used up no slot.
    EXPECT_EQ(std::string(63, 'v'), manager.Output(13)->Target());
  }
  {
    SCOPED_TRACE("sixteen outputs, then no more");
    ZYLSysTraceManager manager;
    manager.Configure(nullptr, nullptr, false);
    // COMMON already takes one of the sixteen slots, so fifteen files fill the rest. A null name
    // makes the output without listing a name on it.
    for (int i = 1; i < 16; ++i) EXPECT_EQ(0, manager.AddTracerName(("f" + std::to_string(i)).c_str(), nullptr));
    EXPECT_EQ(-1, manager.AddTracerName("f16", "A"));
    // An existing target needs no new slot, so names can still be added when all slots are taken.
    EXPECT_EQ(0, manager.AddTracerName("f15", "A"));
  }
}

TEST(ZYLSysTraceConfigurationTest, OptionFilesAreReadWhenTheVariableGivesNothing) {
  TemporaryFolder folder;
  // Read: names beginning with OPFILE. or .option (any case) ending in 1 to 9.
  WriteFile(folder.Path() + "/OPFILE.1", "-o FROMFILE1\r\n-e FROMFILE1B\n");
  // No line end follows the only line, which must be read all the same.
  WriteFile(folder.Path() + "/opfile.trace2", "-f two.txt FROMFILE2");
  WriteFile(folder.Path() + "/.options9", "-f nine.txt -m64 FROMFILE9\n");
  // Not read.
  WriteFile(folder.Path() + "/OPFILE.0", "-o SKIPPED0\n");
  WriteFile(folder.Path() + "/OPFILE.x", "-o SKIPPEDX\n");
  WriteFile(folder.Path() + "/other.1", "-o SKIPPEDOTHER\n");
  // The name fits the pattern, but it is a folder; it must not keep the real option files from
  // being read.
  platform::MakeDirectory(folder.Path() + "/OPFILE.7");

  struct Case {
    const char* label;
    const char* variable;
    bool filesRead;
  };
  // Only a variable applied without any failure keeps the files from being read. NOTARGET fails
  // because its entry names no target, and that alone brings the files in.
  const Case cases[] = {
      {"variable unset", nullptr, true},
      {"variable empty", "", true},
      {"variable with a failing entry", "-o KEPT,NOTARGET", true},
      {"variable applied whole", "-o KEPT", false},
      {"variable too long", nullptr, true},
  };
  // 3 + 600 = 603 characters, above the 510 that are read, so the variable counts as giving
  // nothing.
  const std::string tooLong = "-o " + std::string(600, 'L');
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    ZYLSysTraceManager manager;
    // The long text is built at run time and cannot stand in the table, so the label selects it:
    // renaming that label here or there alone would silently test an unset variable.
    const char* variable = std::string(test.label) == "variable too long" ? tooLong.c_str() : test.variable;
    // The folder is given with a trailing separator, which is dropped.
    ASSERT_EQ(0, manager.Configure(variable, (folder.Path() + "/").c_str(), false));
    const std::string seen = Describe(OutputsOf(manager));
    // The blank after the name keeps FROMFILE1B from matching. It also proves that the carriage
    // return before the line end was dropped, since otherwise it would stand between name and
    // blank.
    EXPECT_EQ(test.filesRead, seen.find("FROMFILE1 ") != std::string::npos) << seen;
    EXPECT_EQ(test.filesRead, seen.find("FROMFILE1B") != std::string::npos) << seen;
    EXPECT_EQ(test.filesRead, seen.find("[two.txt: FROMFILE2") != std::string::npos) << seen;
    EXPECT_EQ(test.filesRead, seen.find("[nine.txt: FROMFILE9 levels 0-1024 map 64") != std::string::npos) << seen;
    // The names in the files that must stay unread share this prefix, so one search covers them.
    EXPECT_EQ(std::string::npos, seen.find("SKIPPED")) << seen;
  }
}

TEST(ZYLSysTraceConfigurationTest, TheConfigurationRunsOnce) {
  ZYLSysTraceManager manager;
  ASSERT_EQ(0, manager.Configure("-o FIRST", nullptr, false));
  // The second call reports success too, so a caller cannot tell from the result that its text was
  // ignored.
  ASSERT_EQ(0, manager.Configure("-o SECOND", nullptr, false));
  EXPECT_EQ(Describe({kCommon, {"STDOUT", {"FIRST"}}}), Describe(OutputsOf(manager)));
}

TEST(ZYLSysTraceBindingTest, ATracerBindsToTheFirstOutputListingItsName) {
  ZYLSysTraceManager manager;
  // The entries take slots 14, 13 and 12 in this order, after COMMON in 15.
  ASSERT_EQ(0, manager.Configure("-o A B,-e C,-n -f off.txt D", nullptr, false));
  struct Case {
    const char* name;
    const char* target;  // null: unbound
    // Not looked at for unbound names, whose checks end before it.
    bool enabled;
  };
  const Case cases[] = {
      {"A", "STDOUT", true}, {"B", "STDOUT", true},  {"C", "STDERR", true},     {"D", "off.txt", false},
      {nullptr, "STDOUT_COMMON", true},  {"", "STDOUT_COMMON", true}, {"COMMON", "STDOUT_COMMON", true},
      {"a", nullptr, false},  // names compare exactly
      {"UNLISTED", nullptr, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name != nullptr ? test.name : "(null)");
    ZYLSysTracer tracer(manager, test.name);
    if (test.target == nullptr) {
      EXPECT_FALSE(tracer.IsBound());
      EXPECT_EQ(nullptr, tracer.Name());
      // An unbound tracer can still be called; it reports -1 instead of writing.
      EXPECT_EQ(-1, tracer.Print("%s", "nothing"));
      continue;
    }
    ASSERT_TRUE(tracer.IsBound());
    // Being active follows from being bound, even on the disabled output of D; only IsEnabled
    // tells the two states apart.
    EXPECT_TRUE(tracer.IsActive());
    EXPECT_EQ(test.enabled, tracer.IsEnabled());
    EXPECT_STREQ(test.name == nullptr || *test.name == '\0' ? "COMMON" : test.name, tracer.Name());
    // Outputs left closed write nothing; a disabled one does not even try.
    EXPECT_EQ(-1, tracer.Print("%s", "closed"));
  }
  // Tracers are counted on their outputs while they live.
  ZYLSysTraceOutput* stdoutOutput = manager.Output(14);
  ASSERT_NE(nullptr, stdoutOutput);
  // The tracers of the loop ended with their passes, so none may still be counted.
  EXPECT_EQ(0, stdoutOutput->TracerCount());
  {
    // Different names, but one output lists both, so its count reaches 2.
    ZYLSysTracer first(manager, "A");
    ZYLSysTracer second(manager, "B");
    EXPECT_EQ(2, stdoutOutput->TracerCount());
  }
  EXPECT_EQ(0, stdoutOutput->TracerCount());
}

TEST(ZYLSysTraceBindingTest, RacingCreatorsLeaveOneTracerInTheSlot) {
  // The process's own manager: without "ZYLSysTrace" in this test program's
  // environment only COMMON exists. The tracers that lose the race are
  // deleted (the leak checker of the sanitizer build would report them).
  for (int round = 0; round < 20; ++round) {
    ZYLSysTracer* slot = nullptr;
    // Holds the threads back until all eight have been started, so that their creations overlap as
    // much as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // Capturing by reference is sound because the threads are joined before slot and go leave
      // scope.
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        ZYLSysTrace::CreateTracer(&slot, "COMMON");
      });
    }
    go.store(true);
    for (std::thread& thread : threads) thread.join();
    ASSERT_NE(nullptr, slot);
    ZYLSysTracer* const kept = slot;
    // A later creation leaves the slot's tracer in place.
    ZYLSysTrace::CreateTracer(&slot, "COMMON");
    EXPECT_EQ(kept, slot);
    // Releasing also clears the slot, so the next round begins with a fresh race.
    ZYLSysTrace::ReleaseTracer(&slot);
    EXPECT_EQ(nullptr, slot);
  }
  ZYLSysTracer* unlisted = nullptr;
  ZYLSysTrace::CreateTracer(&unlisted, "NOSUCHTRACER");
  EXPECT_EQ(nullptr, unlisted);
  // A null slot address and, below, the release of an empty slot have no result to check; the test
  // passes when both calls simply return.
  ZYLSysTrace::CreateTracer(nullptr, "COMMON");
  ZYLSysTrace::ReleaseTracer(&unlisted);
}

// Eight threads share one tracer, half of them reporting errors with a source position. If that
// position or the message kind were kept in the tracer between steps, one thread's values would
// turn up in another's lines.
TEST(ZYLSysTraceWritingTest, ConcurrentCallsOnOneTracerKeepTheirOwnKindAndSource) {
  TemporaryFolder traces;
  std::string previous;
  const bool hadPrevious = platform::GetEnvironmentVariable("QALTraceDir", previous);
  // Must be set before Configure, which opens the output. The old value is put back right after so
  // that other tests do not see this folder.
  platform::SetEnvironmentVariable("QALTraceDir", traces.Path());
  ZYLSysTraceManager manager;
  // The last argument is left out here, unlike in the other tests, because this output has to be
  // open.
  ASSERT_EQ(0, manager.Configure("-f shared.txt SHARED", nullptr));
  platform::SetEnvironmentVariable("QALTraceDir", hadPrevious ? previous : "");
  ZYLSysTraceOutput* output = manager.Output(14);
  ASSERT_NE(nullptr, output);
  ASSERT_TRUE(output->IsOpen());
  // The display name serves as a file path below, so it must not be the console's.
  ASSERT_NE("STDOUT", output->DisplayName());

  ZYLSysTracer tracer(manager, "SHARED");
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      // Name and line number both derive from t, so a line can be checked on its own: thread 4
      // must give E, source4.cpp and 1004.
      const std::string source = "source" + std::to_string(t) + ".cpp";
      for (int i = 0; i < kLines; ++i) {
        // Even threads report errors with their source position, odd ones print.
        const int result = t % 2 == 0 ? tracer.ReportError(source.c_str(), 1000 + t, "t%d i%d", t, i)
                                      : tracer.Print("t%d i%d", t, i);
        if (result != 0) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());

  const std::string content = zyl_trace_testing::ReadFile(output->DisplayName());
  const std::vector<std::string> lines = zyl_trace_testing::Lines(content);
  // 8 * 200 messages and the header line make 1601.
  ASSERT_EQ(static_cast<std::size_t>(kThreads * kLines + 1), lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("[COMMON]"));
  EXPECT_NE(std::string::npos, lines[0].find("] Traces by "));
  // Groups: 1 the kind, 2 the optional source part, 3 its file, 4 its line, 5 the thread, 6 the
  // message number. A line may end in "(source4.cpp : 1004) t4 i17". The whole line has to match,
  // so two messages run together are caught.
  const std::regex line(R"(\[(I|E)\]\[[^\]]+Z\]\[SHARED\]\[[0-9A-F]{16}\](\((\S+) : (\d+)\))? t(\d+) i(\d+))");
  std::vector<std::vector<int>> seen(kThreads);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, line)) << lines[i];
    const int t = std::stoi(match[5]);
    // Guards the index into seen below.
    ASSERT_LT(t, kThreads);
    if (t % 2 == 0) {
      EXPECT_EQ("E", match[1].str()) << lines[i];
      EXPECT_EQ("source" + std::to_string(t) + ".cpp", match[3].str()) << lines[i];
      EXPECT_EQ(std::to_string(1000 + t), match[4].str()) << lines[i];
    } else {
      EXPECT_EQ("I", match[1].str()) << lines[i];
      // A printed message must carry no source part at all, not even an empty one.
      EXPECT_FALSE(match[2].matched) << lines[i];
    }
    seen[static_cast<std::size_t>(t)].push_back(std::stoi(match[6]));
  }
  // Every line of every thread, in the order each thread wrote them.
  for (const std::vector<int>& numbers : seen) {
    // With 200 numbers, each equal to its position, no message was lost, doubled or overtaken by a
    // later one of its thread; lines of different threads may mix freely.
    ASSERT_EQ(static_cast<std::size_t>(kLines), numbers.size());
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(i, numbers[static_cast<std::size_t>(i)]);
  }
}

}  // namespace
