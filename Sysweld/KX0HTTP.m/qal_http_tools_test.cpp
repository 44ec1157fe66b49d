// The HTTP tools: reports and their trace formats, request ids, user agents,
// folders, the traced set-up, percent-encoding against Python's
// urllib.parse.quote, base64 against coreutils, header-name case.
#include "Sysweld/KX0HTTP.m/qal_http_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace_manager.h"
#include "platform/environment.h"
#include "platform/registry.h"

namespace {

// A tracer of a test's own manager writing to a file; Lines() answers the
// messages written so far, each as "<kind letter> <message>".
class TraceCapture {
 public:
  // The trace folder is pointed at the scratch folder only while Configure runs, then put back, so
  // other tests keep their own. A variable that was unset before ends up as the empty text, not
  // unset again. The tracer comes last because it is made on the configured manager.
  TraceCapture() {
    std::string previous;
    const bool had = platform::GetEnvironmentVariable("QALTraceDir", previous);
    platform::SetEnvironmentVariable("QALTraceDir", scratch_.Path());
    EXPECT_EQ(0, manager_.Configure("-f http.txt HTTPTEST", nullptr));
    platform::SetEnvironmentVariable("QALTraceDir", had ? previous : "");
    tracer_ = new ZYLSysTracer(manager_, "HTTPTEST");
  }
  // The body runs before the members are destroyed, so the tracer goes while its manager still
  // exists. After a report with `release` the slot holds null, and deleting null does nothing.
  ~TraceCapture() { delete tracer_; }
  // Answers a reference, so that `&trace.Slot()` is the address of the member itself. The report
  // functions take such an address and may empty the slot, and the destructor then sees the null.
  ZYLSysTracer*& Slot() { return tracer_; }
  ZYLSysTracer* Tracer() { return tracer_; }

  // Reads the whole output file again on each call, so the result grows with the trace. A message
  // that held a line end would come back as several entries.
  std::vector<std::string> Lines() const {
    std::vector<std::string> messages;
    std::istringstream in(http_testing::Run("cat " + manager_.Output(14)->DisplayName()));
    std::string line;
    std::getline(in, line);  // the file's header
    while (std::getline(in, line)) {
      // "[K][time][NAME][thread](source : line) message"
      const std::size_t thread = line.find("][", line.find("[HTTPTEST]"));
      // In "[E][time][HTTPTEST][12](a.cpp : 3) text" the search above finds the "][" that closes
      // the name. Two characters on, the thread field begins; its "]" is found next, and `start`
      // is the character after it, here the "(".
      std::size_t start = line.find(']', thread + 2) + 1;
      // The source position is optional: it is skipped only when "(" follows the thread field
      // directly.
      if (line[start] == '(') start = line.find(')', start) + 1;
      // Character 1 is the kind letter inside the first brackets, and `start + 1` steps over the
      // blank ahead of the message. The example above gives "E text".
      messages.push_back(line.substr(1, 1) + " " + line.substr(start + 1));
    }
    return messages;
  }

 private:
  // The order of these members matters: they are destroyed from the last to the first, so the
  // manager goes before the folder that its output file lies in.
  http_testing::ScratchFolder scratch_;
  ZYLSysTraceManager manager_;
  ZYLSysTracer* tracer_ = nullptr;
};

TEST(QALHttpToolsReports, FormatsAndCodes) {
  TraceCapture trace;
  // E_FAIL is already negative, so it must come back without any change.
  EXPECT_EQ(QALHttpTools::ReportError(7, &trace.Slot(), "QALSysCodeUrl", "Corrupted Url", E_FAIL, false), E_FAIL);
  // 12029 is 0x2EFD, and ORed with 0x80070000 it gives 0x80072EFD. The expected trace below shows
  // this final code, not the 12029 passed in.
  EXPECT_EQ(QALHttpTools::ReportError(8, &trace.Slot(), "Open", "connect", 12029, false),
            static_cast<ZYLSysResult>(0x80072EFDu));
  // The caller's format gets the request id first and the code second. The code printed is the
  // ORed one, so the trace ends in 0x80070005 although 5 was passed.
  EXPECT_EQ(QALHttpTools::ReportWin32Error(&trace.Slot(), false, "[%08u]\tSend failed 0x%x", 9, 5),
            static_cast<ZYLSysResult>(0x80070005u));
  EXPECT_EQ(QALHttpTools::ReportOutOfMemory(10, &trace.Slot(), "QALSysCodeUrl", "*oHttpPath", false),
            E_OUTOFMEMORY);
  int object = 0;
  EXPECT_EQ(QALHttpTools::ReportSession(11, &trace.Slot(), "Connect", "Open", &object, false), &object);
  EXPECT_EQ(QALHttpTools::ReportSession(12, &trace.Slot(), "Connect", "Open", nullptr, false), nullptr);
  char pointer[32];
  // The session trace prints a pointer as sixteen capital hexadecimal digits with leading zeros,
  // which is why the null handle below is expected as sixteen zeros.
  std::snprintf(pointer, sizeof pointer, "%016" PRIXPTR, reinterpret_cast<std::uintptr_t>(&object));
  const std::vector<std::string> expected = {
      "E [00000007]\tQALSysCodeUrl (Corrupted Url Error=<0x80004005>)",
      "E [00000008]\tOpen (connect Error=<0x80072efd>)",
      "E [00000009]\tSend failed 0x80070005",
      "E [00000010]\tQALSysCodeUrl (Error=<E_OUTOFMEMORY> on *oHttpPath)",
      std::string("I [00000011]\tConnect (Open Session 0x") + pointer + ")",
      "E [00000012]\tConnect (Open Session 0x0000000000000000)",
  };
  // Compares kinds, texts and order at once. The two session reports differ in kind: "I" for a
  // real handle, "E" for the null one.
  EXPECT_EQ(trace.Lines(), expected);

  // No tracer: nothing traced, the code still answered; release empties the slot.
  EXPECT_EQ(QALHttpTools::ReportError(1, nullptr, "a", "b", 2, false), static_cast<ZYLSysResult>(0x80070002u));
  // A slot that exists but holds null is a different case from a null slot, and `release` must
  // cope with it too.
  ZYLSysTracer* empty = nullptr;
  EXPECT_EQ(QALHttpTools::ReportOutOfMemory(1, &empty, "a", "b", true), E_OUTOFMEMORY);
  // This tracer belongs to the call below: `release` disposes of it and sets the pointer to null,
  // so the test must not delete it again.
  ZYLSysTracer* owned = new ZYLSysTracer("HTTPTEST-UNLISTED");
  EXPECT_EQ(QALHttpTools::ReportError(1, &owned, "a", "b", E_FAIL, true), E_FAIL);
  EXPECT_EQ(owned, nullptr);
}

TEST(QALHttpTools, RequestIdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kIds = 2000;
  // Sized before the threads start and never resized after, so each thread can append to its own
  // inner vector without a lock.
  std::vector<std::vector<std::uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kIds; ++i) seen[t].push_back(QALHttpTools::NextRequestId());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::uint32_t> all;
  for (const auto& ids : seen) {
    // Within one thread the ids may only rise. is_sorted would accept two equal neighbours; the
    // size of the set below catches those, as well as ids handed to two threads.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  // 8 threads with 2000 ids each must leave 16000 different values; one duplicate would make the
  // set smaller.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kIds));
  // Only a lower bound, because ids drawn earlier in the same process move the starting point. It
  // still shows that 0 was not handed out.
  EXPECT_GE(*all.begin(), 1u);
}

TEST(QALHttpTools, UsableReturnCodes) {
  // The pairs sit on both sides of each limit: -199 is refused and -200 accepted, -499 accepted
  // and -500 refused. The band from -200 to -499 is thus usable although it is negative.
  const std::pair<int, bool> cases[] = {{0, true},     {1, true},     {200, true},    {-1, false},  {-199, false},
                                        {-200, true},  {-499, true},  {-500, false},  {-501, false}, {-100000, false}};
  for (const auto& [code, usable] : cases) EXPECT_EQ(QALHttpTools::IsUsableReturnCode(code), usable) << code;
}

TEST(QALHttpTools, ByteClasses) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    const bool kept = alnum || (b != 0 && std::string("!$%&'()*+,-.:;=@_~").find(static_cast<char>(b)) !=
                                              std::string::npos);
    EXPECT_EQ(QALHttpTools::IsAlnum(byte), alnum) << b;
    EXPECT_EQ(QALHttpTools::NeedsEscape(byte), !kept) << b;
    char c = static_cast<char>(b);
    QALHttpTools::ToLowerAscii(&c);
    // The cast back to unsigned char is needed where char is signed: byte 0xC3 would otherwise
    // compare as -61 with 195. A capital moves up by 32, as 'A' (65) to 'a' (97); every other byte
    // must stay.
    EXPECT_EQ(static_cast<unsigned char>(c), b >= 'A' && b <= 'Z' ? b + 32 : b) << b;
  }
  // A null pointer must simply be accepted; there is no result to compare.
  QALHttpTools::ToLowerAscii(nullptr);
}

TEST(QALHttpTools, HeaderNameCase) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  };
  // Each case gives the input and both expected forms. In the first one the blank line has no ":"
  // and so ends the walk, which is what keeps "Body-X" in the body unchanged. The last one shows
  // that only ASCII letters change: the two-byte letters around the "t" stay as they are.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: Text/HTML\r\nX-A: B:C\r\n\r\nBody-X: Y",
       "HTTP/1.1 200 OK\r\ncontent-type: Text/HTML\r\nx-a: B:C\r\n\r\nBody-X: Y",
       "HTTP/1.1 200 OK\r\nCONTENT-TYPE: Text/HTML\r\nX-A: B:C\r\n\r\nBody-X: Y"},
      // Line feeds alone.
      {"HTTP/1.1 200 OK\nContent-Type: a\nSet-Cookie: b\n\nBody: c", "HTTP/1.1 200 OK\ncontent-type: a\nset-cookie: b\n\nBody: c",
       "HTTP/1.1 200 OK\nCONTENT-TYPE: a\nSET-COOKIE: b\n\nBody: c"},
      {"Status: Line\nLast-Header: v", "Status: Line\nlast-header: v", "Status: Line\nLAST-HEADER: v"},
      // The status line alone, with and without its line end.
      {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n"},
      {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
      // One line: its part before the ":" changes.
      {"Content-Length: 5", "content-length: 5", "CONTENT-LENGTH: 5"},
      // A line without ":" ends the walk.
      {"HTTP/1.1 200 OK\nA-B: c\nno colon\nD-E: f", "HTTP/1.1 200 OK\na-b: c\nno colon\nD-E: f",
       "HTTP/1.1 200 OK\nA-B: c\nno colon\nD-E: f"},
      {"", "", ""},
      {"\xC3\x89t\xC3\xA9: x", "\xC3\x89t\xC3\xA9: x", "\xC3\x89T\xC3\xA9: x"},
  };
  for (const Case& c : cases) {
    // The functions write into the text they are given, so each works on its own copy. Changing
    // case keeps the length, so the string stays valid after being edited through data().
    std::string lower = c.in;
    QALHttpTools::LowerHeaderNames(lower.data());
    EXPECT_EQ(lower, c.lower) << c.in;
    std::string upper = c.in;
    QALHttpTools::UpperHeaderNames(upper.data());
    EXPECT_EQ(upper, c.upper) << c.in;
  }
  QALHttpTools::LowerHeaderNames(nullptr);
}

// Random UTF-8 texts, every code point but surrogates.
std::vector<std::string> RandomUtf8Texts(int count) {
  // The fixed seed yields the same texts in every run, so a failure can be repeated.
  std::mt19937 random(4321);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::u32string points;
    // 1 to 24 code points, never none: PercentEncode refuses an empty input, and an empty line in
    // the hex list would vanish in Python's split() and shift all later answers by one.
    const int length = 1 + static_cast<int>(random() % 24);
    for (int j = 0; j < length; ++j) {
      char32_t point;
      switch (random() % 4) {
        case 0: point = 0x20 + random() % 0x5F; break;  // printable ASCII
        // 1 to 0x7F, which brings in the control characters but leaves out NUL.
        case 1: point = 1 + random() % 0x7F; break;
        // 0x80 to 0x7FF, exactly the code points that take two bytes in UTF-8.
        case 2: point = 0x80 + random() % 0x780; break;
        default: point = 0x800 + random() % (0x110000 - 0x800); break;
      }
      // Surrogates have no valid UTF-8 form, and Python's strict decoding would stop on them, so
      // they are replaced by U+E000, the first code point after their range.
      if (point >= 0xD800 && point <= 0xDFFF) point = 0xE000;
      points += point;
    }
    std::string utf8;
    for (const char32_t p : points) {
      // The branches follow the UTF-8 lengths of one to four bytes. For U+00E9 the two-byte branch
      // gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
      if (p < 0x80) {
        utf8 += static_cast<char>(p);
      } else if (p < 0x800) {
        utf8 += static_cast<char>(0xC0 | (p >> 6));
        utf8 += static_cast<char>(0x80 | (p & 0x3F));
      } else if (p < 0x10000) {
        utf8 += static_cast<char>(0xE0 | (p >> 12));
        utf8 += static_cast<char>(0x80 | ((p >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (p & 0x3F));
      } else {
        // Four bytes from U+10000 up: U+1F600 becomes F0 9F 98 80, with three, six, six and six
        // bits taken from the top down.
        utf8 += static_cast<char>(0xF0 | (p >> 18));
        utf8 += static_cast<char>(0x80 | ((p >> 12) & 0x3F));
        utf8 += static_cast<char>(0x80 | ((p >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (p & 0x3F));
      }
    }
    texts.push_back(utf8);
  }
  return texts;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    // Without the cast a signed char above 0x7F would shift to a negative index into kHex. Byte
    // 0xC3 gives "c3", the form that Python's bytes.fromhex reads.
    hex += kHex[static_cast<unsigned char>(c) >> 4];
    hex += kHex[static_cast<unsigned char>(c) & 0x0F];
  }
  return hex;
}

TEST(QALHttpToolsPercentEncode, EdgeCases) {
  QALUnicodeString out;
  ASSERT_EQ(QALHttpTools::PercentEncode(QALUnicodeString("a b/c"), out), S_OK);
  // "/" is encoded as well, so the function suits a single component and not a whole path.
  EXPECT_STREQ(out.CharPtr(), "a%20b%2Fc");
  ASSERT_EQ(QALHttpTools::PercentEncode(QALUnicodeString::FromUTF16(u"\u00e9!'()*-._~"), out), S_OK);
  EXPECT_STREQ(out.CharPtr(), "%C3%A9!'()*-._~");
  // The empty text and the null string, two distinct states of the class, must be refused with the
  // same code.
  EXPECT_EQ(QALHttpTools::PercentEncode(QALUnicodeString(""), out), E_INVALIDARG);
  EXPECT_EQ(QALHttpTools::PercentEncode(QALUnicodeString(QALUnicodeString::NullTag::Null), out), E_INVALIDARG);
}

TEST(QALHttpToolsPercentEncode, EqualsPythonQuote) {
  const std::vector<std::string> texts = RandomUtf8Texts(300);
  http_testing::ScratchFolder scratch;
  std::string list;
  // The texts may hold blanks and line ends, which would break a list with one text per line; as
  // hexadecimal digits they cannot.
  for (const std::string& text : texts) list += Hex(text) + "\n";
  const std::string file = scratch.Write("texts.hex", list);
  // quote() keeps letters, digits and "_.-~" by itself; `safe` adds the other characters that
  // PercentEncode leaves alone. Line ends come out percent-encoded, so each text gives exactly one
  // line of output.
  const std::string script = scratch.Write(
      "quote.py",
      "import sys\nfrom urllib.parse import quote\n"
      "for line in open(sys.argv[1]).read().split():\n"
      "    print(quote(bytes.fromhex(line).decode('utf-8'), safe=\"!'()*-._~\"))\n");
  std::istringstream lines(http_testing::Run("python3 " + script + " " + file));
  for (const std::string& text : texts) {
    std::string expected;
    // Fails at once when Python printed too few lines, for instance because it did not start,
    // instead of comparing against empty texts.
    ASSERT_TRUE(std::getline(lines, expected));
    QALUnicodeString out;
    ASSERT_EQ(QALHttpTools::PercentEncode(QALUnicodeString::FromUTF8(text), out), S_OK);
    EXPECT_EQ(out.ToStdString(), expected) << Hex(text);
  }
}

TEST(QALSysBase64Encode, Rfc4648VectorsAndRandomBytesEqualCoreutils) {
  std::vector<std::string> inputs = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* rfc[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (std::size_t i = 0; i < 7; ++i) {
    // Starts with a stray character to prove that the output is replaced and not appended to, also
    // for the empty input.
    std::string out = "x";
    ASSERT_EQ(QALSysBase64Encode(inputs[i].data(), inputs[i].size(), &out), S_OK);
    EXPECT_EQ(out, rfc[i]);
  }
  std::mt19937 random(99);
  // The lengths cover all three remainders modulo 3, and so no, one and two padding signs. 57
  // bytes fill exactly 76 characters, a usual line length of base64 text, so 58 would reveal an
  // unwanted line break.
  for (const std::size_t length : {1, 2, 3, 4, 5, 57, 58, 59, 255, 256, 4096, 100001}) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    inputs.push_back(bytes);
  }
  http_testing::ScratchFolder scratch;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string file = scratch.Write("in" + std::to_string(i), inputs[i]);
    std::string out;
    ASSERT_EQ(QALSysBase64Encode(inputs[i].data(), inputs[i].size(), &out), S_OK);
    // `-w0` turns off line wrapping and with it the final line end; `echo` adds one, hence the
    // "\n" on the left. For the empty input both sides are a lone line end.
    EXPECT_EQ(out + "\n", http_testing::Run("base64 -w0 " + file + "; echo")) << inputs[i].size();
  }
  std::string out;
  EXPECT_EQ(QALSysBase64Encode(nullptr, 3, &out), E_FAIL);
  EXPECT_EQ(QALSysBase64Encode("abc", 3, nullptr), E_FAIL);
}

// The user agent and the folders are made once per process: each case runs
// in a fresh copy of this test program.
class QALHttpToolsOncePerProcess : public ::testing::Test {
 protected:
  // The "threadsafe" style starts the program afresh for each death test instead of only forking
  // it. A forked child would inherit the values that earlier tests had already made. The fresh
  // child runs the test body again up to its own EXPECT_EXIT, so any code ahead of that runs there
  // too.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(QALHttpToolsOncePerProcess, TheFirstDriverSetsTheAgentOfEveryDriver) {
  // 68 is the ASCII code of 'D', so the first call fixes the code letter U for this child process.
  EXPECT_EXIT(
      {
        const std::string agent = QALHttpTools::GetDriverUserAgent(68, nullptr, 1);
        const std::string expected = "QUILLON HTTP CLIENT v3.0-VQ_U-(" + std::string(kQALSysFrameworkVersion) +
                                     ")-(" + QALHttpTools::GetOSName() + ")-" + QALHttpTools::GetExeName();
        bool good = agent == expected;
        for (const char letter : {'W', 'D', 'M', 'I', 'x'}) {
          // Asking with 'W', 'M', 'I' or an unknown letter no longer changes the text: the first
          // call decided it.
          good = good && std::string(QALHttpTools::GetDriverUserAgent(letter, nullptr, 2)) == expected;
        }
        std::exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A second child, in which 'W' comes first, shows that the letter does count on the first call.
  EXPECT_EXIT(std::exit(std::string(QALHttpTools::GetDriverUserAgent('W', nullptr, 1)).find("-VQ_W-(") !=
                                std::string::npos
                            ? 0
                            : 1),
              ::testing::ExitedWithCode(0), "");
}

TEST(QALHttpTools, DriverAndPanelAgentCodes) {
  // The "-(" after each code makes the match cover the whole code. Note that 'D' gives U, while D
  // stands for letters that are not known, such as 'Z'. BuildDriverUserAgent keeps no result, so
  // one process can try them all.
  const std::pair<char, const char*> driver[] = {{'W', "VQ_W-("}, {'D', "VQ_U-("}, {'M', "VQ_M-("},
                                                 {'I', "VQ_I-("}, {'Z', "VQ_D-("}};
  for (const auto& [letter, code] : driver) {
    EXPECT_NE(QALHttpTools::BuildDriverUserAgent(letter, nullptr, 0).find(code), std::string::npos) << letter;
  }
  EXPECT_NE(std::string(QALHttpTools::BuildUserAgent('A', nullptr, 0)).find("VQ_MS-("), std::string::npos);
  EXPECT_NE(std::string(QALHttpTools::BuildUserAgent('D', nullptr, 0)).find("VQ_C-("), std::string::npos);
  EXPECT_NE(std::string(QALHttpTools::BuildUserAgent('q', nullptr, 0)).find("VQ_Other-("), std::string::npos);
  // Compares the two pointers, not the characters: the second call must answer the very text kept
  // for that kind.
  EXPECT_EQ(QALHttpTools::BuildUserAgent('A', nullptr, 0), QALHttpTools::BuildUserAgent('A', nullptr, 0));
  EXPECT_EQ(QALHttpTools::GetIEVersion(), 0);
}

TEST(QALHttpTools, ProgramAndSystemNames) {
  // This is the file name of the test program, so renaming its build target breaks the test.
  EXPECT_EQ(QALHttpTools::GetExeName(), "Sysweld_KX0HTTP_m_tests");
  // The shell reads os-release as a script, which removes the quotes around the values. The file
  // in /etc takes precedence over the one in /usr/lib.
  const std::string expected = http_testing::Run(
      "sh -c 'if [ -r /etc/os-release ]; then . /etc/os-release; else . /usr/lib/os-release; fi; "
      "printf \"%s %s\" \"$NAME\" \"$VERSION_ID\"'");
  EXPECT_EQ(QALHttpTools::GetOSName(), expected);
}

TEST_F(QALHttpToolsOncePerProcess, WebViewFolders) {
  // The variables have to be set before the first call, since the folders are made once and later
  // changes are not seen. That is also why the second set of values needs its own child.
  EXPECT_EXIT(
      {
        platform::SetEnvironmentVariable("QMB_TVX_TMP", "/srv/tmp");
        platform::SetEnvironmentVariable("ZYLSysDlgWebviewInstallFolder", "/opt/webview");
        const bool good = QALHttpTools::GetWebViewTempFolder(nullptr) == u"/srv/tmp/VqTempWebview2/" &&
                          QALHttpTools::GetWebViewInstallFolder(nullptr) == u"/opt/webview/msedgewebview2";
        std::exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  http_testing::ScratchFolder scratch;
  const std::string data = scratch.Path() + "/data";
  // An empty variable counts as unset here, so the folder falls back to XDG_DATA_HOME. Building
  // the UTF-16 text byte by byte is right only while the scratch path is plain ASCII.
  EXPECT_EXIT(
      {
        platform::SetEnvironmentVariable("QMB_TVX_TMP", "");
        platform::SetEnvironmentVariable("ZYLSysDlgWebviewInstallFolder", "");
        platform::SetEnvironmentVariable("XDG_DATA_HOME", data);
        const std::u16string folder = QALHttpTools::GetWebViewTempFolder(nullptr);
        const std::string expected = data + "/Quorvane/VqTempWebview2/";
        const bool good = folder == std::u16string(expected.begin(), expected.end()) &&
                          QALHttpTools::GetWebViewInstallFolder(nullptr).empty();
        std::exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(QALHttpTools, EnvironmentAsUtf16) {
  platform::SetEnvironmentVariable("QALHTTP_TEST_VALUE", "\xC3\xA9t\xC3\xA9");
  // Five bytes of UTF-8 become three UTF-16 units, so the value is decoded and not just widened.
  EXPECT_EQ(QALHttpTools::GetEnvW(u"QALHTTP_TEST_VALUE"), u"\u00e9t\u00e9");
  platform::SetEnvironmentVariable("QALHTTP_TEST_VALUE", "");
  EXPECT_EQ(QALHttpTools::GetEnvW(u"QALHTTP_TEST_VALUE"), u"");
  EXPECT_EQ(QALHttpTools::GetEnvW(u""), u"");
}

TEST_F(QALHttpToolsOncePerProcess, CookieShareSessionIsReadOnce) {
  // The variable is cleared between the two calls; the second must still answer true, from the
  // value kept at the first.
  EXPECT_EXIT(
      {
        platform::SetEnvironmentVariable("QALHTTPCookieShareSession", "1");
        const bool first = QALHttpTools::IsCookieShareSession(nullptr);
        platform::SetEnvironmentVariable("QALHTTPCookieShareSession", "");
        std::exit(first && QALHttpTools::IsCookieShareSession(nullptr) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

const char* const kEnableVariables[] = {"QALHTTP_ENABLE_KB843289", "QALHTTP_ENABLE_KB914453",
                                        "QALHTTP_ENABLE_KB936882", "QALHTTP_ENABLE_KB886801"};

TEST(QALHttpToolsSetUp, TracesEachValueInsteadOfWritingIt) {
  const std::string program = QALHttpTools::GetExeName();
  const std::string key = "HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\";
  const std::string machine = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\";
  const std::string tail = ", not written: no HTTP engine here reads it)";
  // Cleared first, so that a setting inherited from the caller's environment cannot add lines to
  // the first run.
  for (const char* variable : kEnableVariables) platform::SetEnvironmentVariable(variable, "");
  platform::SetEnvironmentVariable("ZYLSysMaxHTTPConnectionNumber", "");
  {
    TraceCapture trace;
    // Called directly rather than through Initialize, which would run the set-up only once per
    // process and leave the second half of this test without a trace.
    QALHttpTools::InitializeRegKeys(trace.Tracer());
    const std::vector<std::string> lines = trace.Lines();
    ASSERT_EQ(lines.size(), 4u);
    // rfind with position 0 tests for a prefix. The rest of the line holds the build, which
    // differs between machines.
    EXPECT_EQ(lines[0].rfind("I [00000000]\tQALHttpTools::InitializeRegKeys (AppName <" + program + ">, Build <", 0), 0u);
    EXPECT_EQ(lines[1], "I [00000000]\tQALHttpTools::InitializeRegKeys (IE <>, IESVC <>, KB <>)");
    EXPECT_EQ(lines[2], "I [00000000]\tQALHttpTools::CreateRegKey (" + key +
                            "FEATURE_SKIP_POST_RETRY_ON_INTERNETWRITEFILE_KB895954 <" + program + "> = 1" + tail);
    EXPECT_EQ(lines[3], "I [00000000]\tQALHttpTools::InitializeRegKeys (InternetSetOption MAX_CONNS = 16)");
  }
  // Being set is what counts, so any text that is not empty switches a group on.
  for (const char* variable : kEnableVariables) platform::SetEnvironmentVariable(variable, "any");
  platform::SetEnvironmentVariable("ZYLSysMaxHTTPConnectionNumber", "5");
  {
    TraceCapture trace;
    QALHttpTools::InitializeRegKeys(trace.Tracer());
    const std::vector<std::string> lines = trace.Lines();
    // The four switches add six lines to the four of the first run, so a switch can trace more
    // than one value; the indexes below depend on that order.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[3], "I [00000000]\tQALHttpTools::CreateRegKey (" + machine +
                            "FEATURE_FIX_CHUNKED_PROXY_SCRIPT_DOWNLOAD_KB843289 <" + program + "> = 1" + tail);
    EXPECT_EQ(lines[5], "I [00000000]\tQALHttpTools::CreateRegKey (" + key +
                            "FEATURE_CHUNK_TIMEOUT_KB914453 <ChunkSelectTimeout> = 4294967295" + tail);
    EXPECT_EQ(lines[8], "I [00000000]\tQALHttpTools::CreateRegKey (" + machine +
                            "FEATURE_WAIT_TIME_THREAD_TERMINATE_KB886801 <ThreadTerminateWaitTime> = 2000" + tail);
    EXPECT_EQ(lines[9], "I [00000000]\tQALHttpTools::InitializeRegKeys (InternetSetOption MAX_CONNS = 5)");
  }
  for (const char* variable : kEnableVariables) platform::SetEnvironmentVariable(variable, "");
  platform::SetEnvironmentVariable("ZYLSysMaxHTTPConnectionNumber", "");
}

TEST_F(QALHttpToolsOncePerProcess, InitializeRunsTheSetUpOnce) {
  // Of three calls, one without a tracer, only the first may trace, which leaves the four lines of
  // a set-up without switches. The inner braces end the capture before std::exit, which does not
  // run the destructors of local objects.
  EXPECT_EXIT(
      {
        for (const char* variable : kEnableVariables) platform::SetEnvironmentVariable(variable, "");
        bool good = false;
        {
          TraceCapture trace;
          QALHttpTools::Initialize(trace.Tracer());
          QALHttpTools::Initialize(trace.Tracer());
          QALHttpTools::Initialize(nullptr);
          good = trace.Lines().size() == 4;
        }
        std::exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(QALHttpToolsSetUp, ReadRegKeysReadsTheRegistryStore) {
  http_testing::ScratchFolder scratch;
  std::string previous;
  const bool had = platform::GetEnvironmentVariable("ZYLLD_REGISTRY_ROOT", previous);
  platform::SetEnvironmentVariable("ZYLLD_REGISTRY_ROOT", scratch.Path());
  {
    // The block closes the key and the store before the reads below, which open the store anew
    // through the variable.
    const platform::RegistryStore store(scratch.Path());
    platform::RegistryKey key;
    ASSERT_FALSE(store.CreateKey(platform::RegistryHive::kLocalMachine, "SOFTWARE\\Policies\\Q",
                                 platform::RegistryView::kDefault, key));
    ASSERT_FALSE(key.WriteInteger("PreventIgnoreCertErrors", 1));
    ASSERT_FALSE(key.WriteString("Text", "abc"));
  }
  TraceCapture trace;
  // A value that is neither expected result, so a call that left *out untouched would show.
  std::uint32_t value = 77;
  EXPECT_EQ(QALHttpTools::ReadRegKeys(trace.Tracer(), platform::RegistryHive::kLocalMachine, "SOFTWARE\\Policies\\Q",
                                      "PreventIgnoreCertErrors", &value),
            S_OK);
  EXPECT_EQ(value, 1u);
  // The missing value resets the 1 read before to 0. The code is the bare number 2, not ORed with
  // 0x80070000 as the report functions do.
  EXPECT_EQ(QALHttpTools::ReadRegKeys(trace.Tracer(), platform::RegistryHive::kLocalMachine, "SOFTWARE\\Policies\\Q",
                                      "Missing", &value),
            2);
  EXPECT_EQ(value, 0u);
  // These last two reads get no tracer, so the expected trace holds only the first two.
  EXPECT_EQ(QALHttpTools::ReadRegKeys(nullptr, platform::RegistryHive::kLocalMachine, "SOFTWARE\\Policies\\Q", "Text",
                                      &value),
            13);
  EXPECT_EQ(QALHttpTools::ReadRegKeys(nullptr, platform::RegistryHive::kLocalMachine, "SOFTWARE\\None", "X", &value),
            E_FAIL);
  platform::SetEnvironmentVariable("ZYLLD_REGISTRY_ROOT", had ? previous : "");
  const std::vector<std::string> expected = {
      "I [00000000]\tQALHttpTools::ReadRegKeys (RegQueryValueExA Error 0x0) PreventIgnoreCertErrors = 1",
      "I [00000000]\tQALHttpTools::ReadRegKeys (RegQueryValueExA Error 0x2) Missing = 0"};
  EXPECT_EQ(trace.Lines(), expected);
}

TEST(QALHttpTools, ChunkFrames) {
  std::string frame = "left over";
  // The old content of `frame` must be replaced. The answer 3 counts "5" and CRLF only, not the
  // data or the CRLF behind it.
  EXPECT_EQ(QALHttpFrameChunk(frame, "hello", 5), 3u);
  EXPECT_EQ(frame, "5\r\nhello\r\n");
  const std::string big(0x1234, 'x');
  // 0x1234 is 4660 bytes; the size line must be "1234" in hexadecimal, four digits and CRLF, hence
  // 6.
  EXPECT_EQ(QALHttpFrameChunk(frame, big.data(), big.size()), 6u);
  EXPECT_EQ(frame, "1234\r\n" + big + "\r\n");
}

}  // namespace
