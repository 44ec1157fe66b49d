#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "platform/temp_dir.h"

namespace {

using Kind = ZYLSysJSONKind;

// A value, a pair, an array or an object.
template <typename Node>
std::string Compact(const Node& node) {
  std::string out;
  EXPECT_EQ(node.Serialize(out, true, ""), S_OK);
  return out;
}

template <typename Node>
std::string Indented(const Node& node) {
  std::string out;
  EXPECT_EQ(node.Serialize(out, false, ""), S_OK);
  return out;
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The reading rules, one row each: the result, the value's kind and its
// compact form (which shows numbers, strings and structure at once).
TEST(ZYLSysJSONParse, ReadingRules) {
  struct Case {
    std::string text;
    ZYLSysResult result;
    Kind kind;
    std::string compact;
  };
  const std::vector<Case> cases = {
      {"5", S_OK, Kind::kInteger, "5"},
      {"1 2", E_POINTER, Kind::kInteger, "1"},  // one top-level value only; the first stays
      {"", E_POINTER, Kind::kNull, "null"},
      {" \t\r\n", E_POINTER, Kind::kNull, "null"},
      {"\"abc", E_FAIL, Kind::kNull, "null"},
      {"{\"a\":\"x\\ny\"}", S_OK, Kind::kObject, "{\"a\":\"x\\ny\"}"},
      {"1.5", S_OK, Kind::kDouble, "1.5"},
      {"2", S_OK, Kind::kInteger, "2"},
      {"-0", S_OK, Kind::kInteger, "0"},
      {"1E5", S_OK, Kind::kDouble, "100000.0"},
      {"1e5", S_OK, Kind::kDouble, "100000.0"},
      {"-2.5e-3", S_OK, Kind::kDouble, "-0.0025000000000000001"},
      {"1e999", S_OK, Kind::kDouble, "1e999"},
      {"12abc", S_OK, Kind::kInteger, "12"},
      {"abc", S_OK, Kind::kInteger, "0"},
      {"True", S_OK, Kind::kInteger, "0"},
      {"NULL", S_OK, Kind::kInteger, "0"},
      {"true", S_OK, Kind::kBoolean, "true"},
      {"false", S_OK, Kind::kBoolean, "false"},
      {"null", S_OK, Kind::kNull, "null"},
      {"9223372036854775807", S_OK, Kind::kInteger, "9223372036854775807"},
      {"9223372036854775808", S_OK, Kind::kInteger, "9223372036854775807"},
      {"-9223372036854775809", S_OK, Kind::kInteger, "-9223372036854775808"},
      {std::string(64, '1'), S_OK, Kind::kNull, "null"},  // over-long primitive
      {"{\"a\"}", E_POINTER, Kind::kNull, "null"},        // key without value
      {"{a:1}", E_FAIL, Kind::kNull, "null"},             // unquoted key: the tokens do not add up
      {"{\"a\":1,\"a\":2}", S_OK, Kind::kObject, "{\"a\":1,\"a\":2}"},
      {"[1 2]", S_OK, Kind::kArray, "[1,2]"},  // lenient: no comma needed
      {"[]", S_OK, Kind::kArray, "[]"},
      {"{}", S_OK, Kind::kObject, "{}"},
      {"[1,2", E_FAIL, Kind::kNull, "null"},
      {"[1}", E_FAIL, Kind::kNull, "null"},
      {"]", E_POINTER, Kind::kNull, "null"},  // no token at all
      {".5", S_OK, Kind::kDouble, "0.5"},
      {"\"a\\x\"", E_FAIL, Kind::kNull, "null"},
      {"\"a\\u12g4\"", E_FAIL, Kind::kNull, "null"},
      {"[\x01]", E_FAIL, Kind::kNull, "null"},
      {"[\xc3\xa9]", E_FAIL, Kind::kNull, "null"},  // bytes above 0x7E only inside strings
      {std::string("\"a\0b\"", 5), E_FAIL, Kind::kNull, "null"},  // NUL ends the text
      {"\"\\ud83d\\ude00 \\u00e9\"", S_OK, Kind::kString, "\"\xf0\x9f\x98\x80 \xc3\xa9\""},
      {"\"\\ud800x\"", S_OK, Kind::kString, "\"\xef\xbf\xbdx\""},  // lone surrogate
      {"\"\xff\"", S_OK, Kind::kString, "\"\xef\xbf\xbd\""},       // invalid UTF-8
      {"\"\\\"\\\\\\/\\b\\f\\r\\t\\u0001\"", S_OK, Kind::kString, "\"\\\"\\\\/\\b\\f\\r\\t\\u0001\""},
      {Nested(256), S_OK, Kind::kArray, Nested(256)},
      {Nested(257), E_FAIL, Kind::kNull, "null"},
      {std::string(100000, '[') , E_FAIL, Kind::kNull, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    ZYLSysJSON document;
    ZYLSysJSONValue value = ZYLSysJSONValue::Integer(99);
    EXPECT_EQ(document.Parse(value, std::string_view(c.text)), c.result);
    EXPECT_EQ(value.GetKind(), c.kind);
    EXPECT_EQ(Compact(value), c.compact);
  }
}

// A colon after a closed container hangs what follows under that container,
// so the tree can nest far deeper than the brackets ever do. The nesting cap
// holds for the tree that is built: deeper is refused like deeper brackets,
// and a long chain neither overflows the stack nor builds a tree whose own
// text would be refused.
TEST(ZYLSysJSONParse, NestingCapHoldsForTheTreeNotOnlyTheBrackets) {
  const auto repeat = [](std::string_view first, std::string_view link, std::string_view last, int times) {
    std::string text(first);
    for (int i = 0; i < times; ++i) text += link;
    return text + std::string(last);
  };
  struct Case {
    std::string text;
    ZYLSysResult result;
    std::string compact;
  };
  const std::vector<Case> cases = {
      {repeat("[]", ":[]", "", 255), S_OK, Nested(256)},
      {repeat("[]", ":[]", "", 256), E_FAIL, "null"},
      {repeat("[[]", ":[]", "]", 300), E_FAIL, "null"},
      {repeat("", "{\"k\"}:", "{}", 300), E_FAIL, "null"},
      {repeat("[]", ":[]", "", 1000000), E_FAIL, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
    ZYLSysJSON document;
    ZYLSysJSONValue value;
    EXPECT_EQ(document.Parse(value, std::string_view(c.text)), c.result);
    EXPECT_EQ(Compact(value), c.compact);
  }
}

// The caller's cap on the text is checked before anything is allocated for
// it; a NUL ends the text as the scanner reads it.
TEST(ZYLSysJSONParse, TheCallersSizeCapRefusesLongerTexts) {
  ZYLSysJSON document;
  EXPECT_EQ(document.MaxTextSize(), kZYLSysJSONDefaultMaxText);
  document.SetMaxTextSize(8);
  ZYLSysJSONValue value = ZYLSysJSONValue::Integer(1);
  EXPECT_EQ(document.Parse(value, std::string_view("[1,2,3,4]")), E_OUTOFMEMORY);  // 9 bytes
  EXPECT_TRUE(value.IsNull());
  EXPECT_EQ(document.Parse(value, std::string_view("[1,2,34]")), S_OK);  // 8 bytes
  EXPECT_EQ(Compact(value), "[1,2,34]");
  EXPECT_EQ(document.Parse(value, std::string_view("[1,2]\0 and more after the end", 30)), S_OK);
  EXPECT_EQ(document.ParseString(std::string_view("{\"a\":123456}")), E_OUTOFMEMORY);
  document.SetMaxTextSize(std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(document.MaxTextSize(), kZYLSysJSONMaxText);
}

TEST(ZYLSysJSONParse, NullTextAndReuseOfOneDocument) {
  ZYLSysJSON document;
  ZYLSysJSONValue value = ZYLSysJSONValue::Integer(1);
  EXPECT_EQ(document.Parse(value, static_cast<const char*>(nullptr)), E_POINTER);
  EXPECT_TRUE(value.IsNull());
  // The same document reads a large text, then a small one, then fails, then
  // reads again: nothing of one parse leaks into the next.
  EXPECT_EQ(document.Parse(value, "[1,2,3,4,5,6,7,8,9,10,{\"a\":[1,2]}]"), S_OK);
  EXPECT_EQ(document.Parse(value, "{\"b\":true}"), S_OK);
  EXPECT_EQ(Compact(value), "{\"b\":true}");
  EXPECT_EQ(document.Parse(value, "{\"b\""), E_FAIL);
  EXPECT_EQ(document.Parse(value, "[7]"), S_OK);
  EXPECT_EQ(Compact(value), "[7]");
}

TEST(ZYLSysJSONParse, MemberLookUpFirstWinsAndMissesAreTheSharedNull) {
  ZYLSysJSON document;
  ASSERT_EQ(document.ParseString("{\"Name\":\"first\",\"Name\":\"second\",\"n\":{\"x\":[10,20]}}"), S_OK);
  const ZYLSysJSONValue& root = document.GetRoot();
  EXPECT_EQ(root.GetMember("Name").GetString(), "first");
  EXPECT_EQ(root.GetObject().Pairs().size(), 3u);
  const ZYLSysJSONValue& missing = root.GetMember("name");
  EXPECT_TRUE(missing.IsNull());
  EXPECT_EQ(&missing, &root.GetMember("NAME"));
  EXPECT_EQ(&missing, &root.GetMember("n").GetMember("absent"));
  // A value that is not an object answers every name with the null value.
  EXPECT_EQ(&missing, &root.GetMember("Name").GetMember("Name"));
  const ZYLSysJSONArray& list = root.GetMember("n").GetMember("x").GetArray();
  ASSERT_EQ(list.End() - list.Begin(), 2);
  EXPECT_EQ(list.Begin()[1].GetInteger(), 20);
  EXPECT_EQ(&list.At(2), &missing);

  ZYLSysJSONValue copy;
  document.GetRootMember(copy, "n");
  EXPECT_EQ(Compact(copy), "{\"x\":[10,20]}");
  document.GetRootMember(copy, nullptr);
  EXPECT_TRUE(copy.IsNull());
  ASSERT_EQ(document.ParseString("[1]"), S_OK);
  document.GetRootMember(copy, "n");
  EXPECT_TRUE(copy.IsNull());
}

TEST(ZYLSysJSONParse, FrameworkStringIsReadAsUTF8) {
  ZYLSysJSON document;
  EXPECT_EQ(document.ParseString(QALUnicodeString("{\"name\":\"caf\xc3\xa9\",\"n\":[1,2.5]}")), S_OK);
  EXPECT_EQ(document.GetRoot().GetMember("name").GetString(), "caf\xc3\xa9");
  EXPECT_EQ(Compact(document.GetRoot().GetMember("n")), "[1,2.5]");
  EXPECT_EQ(document.ParseString(QALUnicodeString()), E_POINTER);
  EXPECT_TRUE(document.GetRoot().IsNull());
  EXPECT_EQ(document.ParseString(QALUnicodeString("")), E_POINTER);
}

TEST(ZYLSysJSONValue, CopiesAreDeepAndMovesLeaveNull) {
  ZYLSysJSONValue original = ZYLSysJSONValue::Object(
      {{"a", ZYLSysJSONValue::Array({ZYLSysJSONValue::Integer(1), ZYLSysJSONValue::String("s")})}});
  ZYLSysJSONValue copy = original;
  copy.GetObject().Add({"b", ZYLSysJSONValue::Boolean(true)});
  EXPECT_EQ(Compact(original), "{\"a\":[1,\"s\"]}");
  EXPECT_EQ(Compact(copy), "{\"a\":[1,\"s\"],\"b\":true}");
  ZYLSysJSONValue moved = std::move(copy);
  EXPECT_TRUE(copy.IsNull());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(Compact(copy), "null");
  EXPECT_EQ(Compact(moved), "{\"a\":[1,\"s\"],\"b\":true}");
  moved.Reset();
  EXPECT_EQ(Compact(moved), "null");
  EXPECT_TRUE(moved.GetObject().Pairs().empty());

  // A value assigned a part of itself keeps that part.
  ZYLSysJSONValue whole = ZYLSysJSONValue::Object(
      {{"a", ZYLSysJSONValue::Array({ZYLSysJSONValue::String("x"), ZYLSysJSONValue::Double(0.5)})}});
  whole = whole.GetMember("a");
  EXPECT_EQ(Compact(whole), "[\"x\",0.5]");
  ZYLSysJSONValue outer = ZYLSysJSONValue::Array({ZYLSysJSONValue::Object({{"k", ZYLSysJSONValue::Integer(3)}})});
  outer = std::move(outer.GetArray().Begin()[0]);
  EXPECT_EQ(Compact(outer), "{\"k\":3}");
  // Building through the containers of a value of another kind changes
  // nothing.
  ZYLSysJSONValue number = ZYLSysJSONValue::Integer(4);
  number.GetArray().Append(ZYLSysJSONValue::Integer(5));
  number.GetObject().Add({"z", ZYLSysJSONValue::Null()});
  EXPECT_EQ(Compact(number), "4");
  EXPECT_EQ(number.GetArray().Size(), 0u);
}

TEST(ZYLSysJSONSerialize, CompactAndIndentedForms) {
  struct Case {
    ZYLSysJSONValue value;
    std::string compact;
    std::string indented;
  };
  const std::vector<Case> cases = {
      {ZYLSysJSONValue::Object({{"pid", ZYLSysJSONValue::Integer(12)}, {"port", ZYLSysJSONValue::Integer(5000)}}),
       "{\"pid\":12,\"port\":5000}", "{\n\t\"pid\":12,\n\t\"port\":5000\n}"},
      {ZYLSysJSONValue::Double(2), "2.0", "2.0"},
      {ZYLSysJSONValue::Double(1e20), "1e+20", "1e+20"},
      {ZYLSysJSONValue::Double(0.1), "0.10000000000000001", "0.10000000000000001"},
      {ZYLSysJSONValue::Double(std::numeric_limits<double>::quiet_NaN()), "null", "null"},
      {ZYLSysJSONValue::String("say \"hi\"\n\x1f\\"), "\"say \\\"hi\\\"\\n\\u001f\\\\\"",
       "\"say \\\"hi\\\"\\n\\u001f\\\\\""},
      {ZYLSysJSONValue::Object({{"a", ZYLSysJSONValue::Array({ZYLSysJSONValue::Integer(1), ZYLSysJSONValue::Object()})}}),
       "{\"a\":[1,{}]}", "{\n\t\"a\":[\n\t\t1,\n\t\t{\n\t\t\t\n\t\t}\n\t]\n}"},
      {ZYLSysJSONValue::Array(), "[]", "[\n\t\n]"},
      {ZYLSysJSONValue::Object({{"k\"ey", ZYLSysJSONValue::Null()}}), "{\"k\\\"ey\":null}", "{\n\t\"k\\\"ey\":null\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compact);
    EXPECT_EQ(Compact(c.value), c.compact);
    EXPECT_EQ(Indented(c.value), c.indented);
    std::string viaText;
    EXPECT_EQ(c.value.ToText(viaText, true, ""), S_OK);
    EXPECT_EQ(viaText, c.compact);
  }
  // The indent given is the outer one: children get one tab more.
  std::string out;
  ASSERT_EQ(ZYLSysJSONValue::Array({ZYLSysJSONValue::Integer(1)}).Serialize(out, false, "\t"), S_OK);
  EXPECT_EQ(out, "[\n\t\t1\n\t]");
}

TEST(ZYLSysJSONUnescape, EscapesInUTF16AndUTF8) {
  struct Case {
    std::u16string in;
    ZYLSysResult result;
    std::u16string out;
  };
  const std::vector<Case> cases = {
      {u"plain", S_OK, u"plain"},
      {u"a\\nb\\t\\\"\\/\\\\\\b\\f\\r", S_OK, u"a\nb\t\"/\\\b\f\r"},
      {u"\\u00e9\\u0041", S_OK, u"\u00e9A"},
      {u"\\ud83d\\ude00", S_OK, u"\U0001F600"},
      {u"x\\u12", S_OK, u"xu12"},       // too short: backslash dropped, rest kept
      {u"x\\u12g4y", E_UNEXPECTED, u"x"},
      {u"ab\\q", E_UNEXPECTED, u"ab"},
      {u"ab\\", E_UNEXPECTED, u"ab"},
      {u"\\u\u0130041", S_OK, u"A"},  // only the low byte of a unit counts as a digit
  };
  for (const Case& c : cases) {
    std::u16string buffer = c.in;
    std::size_t length = buffer.size();
    EXPECT_EQ(ZYLSysJSONUnescapeUTF16(buffer.data(), length), c.result);
    EXPECT_EQ(buffer.substr(0, length), c.out);
  }
  std::size_t length = 3;
  EXPECT_EQ(ZYLSysJSONUnescapeUTF16(nullptr, length), E_INVALIDARG);

  std::string text = "caf\\u00e9 \\ud83d\\ude00\\n";
  EXPECT_EQ(ZYLSysJSON::UnescapeString(text), S_OK);
  EXPECT_EQ(text, "caf\xc3\xa9 \xf0\x9f\x98\x80\n");
  text = "ok\\zrest";
  EXPECT_EQ(ZYLSysJSON::UnescapeString(text), E_UNEXPECTED);
  EXPECT_EQ(text, "ok");
}

// Reading the same texts under a German numeric locale (decimal comma) gives
// the same trees as under "C".
TEST(ZYLSysJSONParse, SameResultUnderGermanLocale) {
  const std::vector<std::string> texts = {"1.5", "-2.25e2", "[0.5,1E3,{\"x\":3.75}]", "1,5", "{\"a\":1.0}"};
  const auto readAll = [&texts] {
    std::vector<std::string> out;
    for (const std::string& text : texts) {
      ZYLSysJSON document;
      ZYLSysJSONValue value;
      const ZYLSysResult result = document.Parse(value, std::string_view(text));
      out.push_back(std::to_string(result) + " " + Compact(value));
    }
    return out;
  };
  const std::vector<std::string> underC = readAll();
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 is not generated";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  const std::vector<std::string> underGerman = readAll();
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_STREQ(probe, "1,5");  // the locale really is in force
  EXPECT_EQ(underGerman, underC);
  EXPECT_EQ(underC[0], "0 1.5");
}

// Python's json reads what we write (compact and indented) to the values it
// reads from the original text, with the same types.
TEST(ZYLSysJSONSerialize, PythonReadsWhatWeWrite) {
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
  const std::vector<std::string> documents = {
      "{}",
      "[]",
      "{\"pid\": 12, \"port\": 5000}",
      "{\"a\": 1, \"b\": [true, false, null], \"c\": {\"d\": \"e\", \"f\": []}, \"g\": -12.5}",
      "[0.1, 1e300, -1.5e-7, 2.0, 1E5, 123456789012345, -9223372036854775808]",
      "{\"text\": \"quote \\\" backslash \\\\ slash \\/ controls \\b\\f\\n\\r\\t\\u0001 \\u0000 end\"}",
      "{\"unicode\": \"caf\xc3\xa9 \\u00e9 \\ud83d\\ude00 \xe6\x97\xa5\xe6\x9c\xac\"}",
      "{\"dup\": 1, \"dup\": 2}",
      "[[[[[[[[[[[[[[[[[[[[{\"deep\": [1, {\"x\": \"y\"}]}]]]]]]]]]]]]]]]]]]]]",
      "\"just a string\"",
      "-0.0",
      "{\"k\\ney\": {\"\\u00fc\": [\"\", \" \", \"\\t\"]}}",
  };
  std::string folder;
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("zyl-json-", folder));
  const std::filesystem::path dir(folder);
  std::ofstream list(dir / "list.txt");
  for (std::size_t i = 0; i < documents.size(); ++i) {
    ZYLSysJSON document;
    ZYLSysJSONValue value;
    ASSERT_EQ(document.Parse(value, std::string_view(documents[i])), S_OK) << documents[i];
    const std::string base = (dir / std::to_string(i)).string();
    std::ofstream(base + ".in", std::ios::binary) << documents[i];
    std::ofstream(base + ".compact", std::ios::binary) << Compact(value);
    std::ofstream(base + ".indented", std::ios::binary) << Indented(value);
    list << base << "\n";
  }
  list.close();
  std::ofstream(dir / "check.py") << R"(import json, math, sys
def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b
bad = 0
for base in open(sys.argv[1]).read().split():
    original = json.load(open(base + '.in', encoding='utf-8'))
    for form in ('.compact', '.indented'):
        ours = json.load(open(base + form, encoding='utf-8'))
        if not same(original, ours):
            print('differs:', base + form, repr(original), repr(ours))
            bad += 1
sys.exit(1 if bad else 0)
)";
  const std::string command =
      "python3 " + (dir / "check.py").string() + " " + (dir / "list.txt").string() + " > " + (dir / "out.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream output(dir / "out.txt");
  std::stringstream report;
  report << output.rdbuf();
  EXPECT_EQ(status, 0) << report.str();
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Runs `script` with python3 on `input`; its standard output, or nullopt
// when python3 failed.
std::optional<std::string> RunPython(const std::filesystem::path& dir, const std::string& script,
                                     const std::string& input) {
  std::ofstream(dir / "script.py") << script;
  std::ofstream(dir / "input.txt", std::ios::binary) << input;
  const std::string command = "python3 " + (dir / "script.py").string() + " " + (dir / "input.txt").string() + " > " +
                              (dir / "out.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream output(dir / "out.txt");
  std::stringstream text;
  text << output.rdbuf();
  if (status != 0) {
    ADD_FAILURE() << text.str();
    return std::nullopt;
  }
  return text.str();
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out.empty() ? "-" : out;
}

}  // namespace

// One table, read by our model and by Python's json: both refuse, or both
// read the same value (same types, members in order, duplicates kept). The
// model's lenient extensions (unquoted primitives, missing or extra commas
// and colons, raw control bytes and invalid UTF-8 in strings) are left out of
// the table; the reading-rules test above and the round trip below pin them.
TEST(ZYLSysJSONParse, AgreesWithPythonOnValidAndBrokenTexts) {
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
  const std::vector<std::string> texts = {
      // Containers whose tokens do not add up, at the top and nested.
      "{\"a\":[1,2],\"b\" {\"c\":3}}",
      "{\"x\":{\"a\" 1},\"y\":2}",
      "{\"a\" 1}",
      "[{\"a\" 1}]",
      "{\"a\":{\"b\":{\"c\" 1}}}",
      "{\"a\"}",
      "[{\"a\"}]",
      "{\"k1\"}{\"k2\"}",
      "{\"k1\"}{\"k2\"}{\"k3\":1}",
      "[{\"k1\"},{\"k2\":2}]",
      "{\"a\":1 \"b\":2}",
      "{\"a\":1,\"b\"}",
      "[1,2]]",
      "[1:2]",
      "{\"a\":[1:2],\"b\":3}",
      "\"a\":1",
      "{\"a\":\"b\":\"c\"}",
      "[\"a\":1]",
      "{{\"a\":1}}",
      "{[1]:2}",
      "{\"a\":1}}",
      "[[1,2]",
      "{\"a\":{\"b\":1}",
      "",
      " ",
      "[1,2] 3",
      "{} {}",
      // Valid texts.
      "{}",
      "[]",
      "[[]]",
      "{\"a\":{}}",
      "{\"a\":[1,2],\"b\":{\"c\":3}}",
      "{\"x\":{\"a\":1},\"y\":2}",
      "{\"a\":1,\"a\":2}",
      "[1,-2,3.5,-0.25,1e3,2E-2,true,false,null]",
      "{\"\":\"\",\" \":[{}]}",
      "\"caf\xc3\xa9 \\u00e9 \\ud83d\\ude00\"",
      "{\"k\\\"ey\\\\\":\"v\\/\\b\\f\\n\\r\\t\\u0001\"}",
      "  {\n\t\"a\" :\r\n [ 1 , { \"b\" : null } ] }  ",
      "[[[[[[[[[[{\"deep\":[[[[1]]]]}]]]]]]]]]]",
      "9007199254740993",
      "-0",
      "1.5",
  };
  std::string input;
  for (const std::string& text : texts) {
    ZYLSysJSON document;
    ZYLSysJSONValue value;
    const ZYLSysResult result = document.Parse(value, std::string_view(text));
    input += Hex(text) + " " + (result == S_OK ? Hex(Compact(value)) : std::string("refused")) + "\n";
  }
  std::string folder;
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("zyl-json-", folder));
  const std::filesystem::path dir(folder);
  const std::optional<std::string> report = RunPython(dir, R"(import json, math, sys
def pairs(items):
    return ('object', items)
def refuse(name):
    raise ValueError(name)
def read(data):
    return json.loads(data.decode('utf-8'), object_pairs_hook=pairs, parse_constant=refuse)
def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, tuple):
        return len(a[1]) == len(b[1]) and all(k == l and same(v, w) for (k, v), (l, w) in zip(a[1], b[1]))
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b
for line in open(sys.argv[1]):
    text, ours = line.split()
    text = bytes.fromhex(text) if text != '-' else b''
    try:
        theirs = read(text)
    except ValueError:
        theirs = None
    if ours == 'refused':
        if theirs is not None:
            print('we refuse, Python reads:', text)
    elif theirs is None:
        print('Python refuses, we read:', text, bytes.fromhex(ours))
    elif not same(theirs, read(bytes.fromhex(ours))):
        print('values differ:', text, bytes.fromhex(ours))
)",
                                                      input);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, "");
}

// Whatever the model reads, its compact text reads back to the same text:
// the table above, the lenient shapes and the fuzzer's finding.
TEST(ZYLSysJSONParse, WhatItWritesItReadsBack) {
  std::vector<std::string> texts = {
      "{\"a\":[1,2],\"b\":{\"c\":3}}", "[1 2 3]", "{\"\xff\xfe\":{\"\x8e\":1}}", "[abc,True,12abc]",
      "\"\\ud800\"", "[1e999,-1e999,0.1]", std::string(64, '7'), "{\"k1\"}{\"k2\"}", "{\"a\":1,}",
      "{\"a\"::1}", "[1,,2,]",
  };
  std::ifstream crash(std::string(TEST_SOURCE_DIR) +
                          "/fuzz/corpus/zyl_sys_json_fuzz/crash-94af7a6f0bc564c9565ff09234d732d6570ea182",
                      std::ios::binary);
  ASSERT_TRUE(crash.good());
  texts.emplace_back(std::istreambuf_iterator<char>(crash), std::istreambuf_iterator<char>());
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    ZYLSysJSON document;
    ZYLSysJSONValue value;
    if (document.Parse(value, std::string_view(text)) != S_OK) continue;
    const std::string compact = Compact(value);
    ZYLSysJSONValue again;
    ASSERT_EQ(document.Parse(again, std::string_view(compact)), S_OK) << compact.substr(0, 200);
    EXPECT_EQ(Compact(again), compact);
  }
}
