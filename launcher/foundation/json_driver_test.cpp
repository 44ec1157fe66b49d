/*
 * Checks how JSON text becomes a tree and how a tree is built by hand, mostly by comparing the
 * compact text the driver writes with an expected string. The parse tests feed text or a stream to
 * Parse, then look at the result, the root and sometimes the bytes that went to standard output.
 * The memory tests subtract two readings of the arena's byte counter, so the first reading must
 * come before the documents they measure. The builder tests rely on which container is current
 * after each call. The last part writes files into a scratch folder, lets a Python process read
 * them and compares its answers with the driver's own.
 */
#include "launcher/foundation/json_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "launcher/foundation/json_arena.h"
#include "platform/temp_dir.h"

namespace {

using namespace std::string_literals;

// One row of the grammar table. A refused text has an empty compact form because a failed parse
// leaves no root, while its stray bytes may still be non-empty: output made before the error is
// not taken back.
struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
  std::string compact;  // the compact text of the root after the parse
  std::string stray;    // what the parse copies to standard output
};

// Parses `text` and returns what went to standard output.
std::string ParseCapturing(JSON::Driver& driver, const std::string& text, bool& ok) {
  // The capture has to start before the parse, and std::cout has to be flushed before the capture
  // ends. Bytes still in its buffer would otherwise be missing here and could turn up in a later
  // capture.
  testing::internal::CaptureStdout();
  ok = driver.Parse(text);
  std::cout.flush();
  return testing::internal::GetCapturedStdout();
}

TEST(JsonDriver, ParsesTheGrammar) {
  // Rows holding a zero byte use the s suffix, since a plain literal would end at that byte when
  // turned into a std::string. Stray bytes do not fail a parse by themselves: in [1e, 2E+] the
  // digits form the numbers 1 and 2, and e, E and + are copied out. In [tru, nul] the letters t, r
  // and u are copied out, then the comma comes where an element is needed, so the parse stops
  // before it reaches nul.
  const std::vector<ParseCase> cases = {
      {"empty string reads as Null", R"({"a": "", "b": [1, "x", true, false, null], "c": {}})", true,
       R"({"a": null, "b": [1, "x", true, false, null], "c": {}})", ""},
      {"compact input", R"({"a":1,"b":[true,null]})", true, R"({"a": 1, "b": [true, null]})", ""},
      {"white space", "\t[ 1 ,\n 2 ]\n", true, "[1, 2]", ""},
      {"empty keys", R"({"": 1, "b": {"": [2]}})", true, R"({"": 1, "b": {"": [2]}})", ""},
      {"top-level number", "5", false, "", ""},
      {"top-level literal", "true", false, "", ""},
      {"top-level string", R"("s")", false, "", ""},
      {"empty text", "", false, "", ""},
      {"blanks only", "  \n\n ", false, "", ""},
      {"trailing comma in object", R"({"a": 1,})", false, "", ""},
      {"trailing comma in array", "[1,]", false, "", ""},
      {"leading comma", "[,1]", false, "", ""},
      {"missing comma", "[1 2]", false, "", ""},
      {"missing colon", R"({"a" 1})", false, "", ""},
      {"key not a string", R"({1: 2})", false, "", ""},
      {"unclosed object", R"({"a": 1)", false, "", ""},
      {"unclosed string", R"(["abc)", false, "", ""},
      {"mismatched bracket", R"([1})", false, "", ""},
      {"second document", "{} {}", false, "", ""},
      {"stray bytes after the document", R"({"a": 1}xyz)", true, R"({"a": 1})", "xyz"},
      {"point after digits", "[1.]", true, "[1]", "."},
      {"lone minus", "[-]", true, "[]", "-"},
      {"numbers keep their text", "[007, -0, 1E+5, 2.50e-3, -12.0]", true, "[007, -0, 1E+5, 2.50e-3, -12.0]", ""},
      {"exponent without digits", "[1e, 2E+]", true, "[1, 2]", "eE+"},
      {"plus sign", "[+1]", true, "[1]", "+"},
      {"incomplete literal", "[tru, nul]", false, "", "tru"},
      {"letters before a literal", "[xtrue]", true, "[true]", "x"},
      {"literal followed by letters", "[truex]", true, "[true]", "x"},
      {"carriage returns", "{\r\n\"a\": 1\r\n}\r\n", true, R"({"a": 1})", "\r\r\r"},
      {"zero byte and high bytes outside strings", "[1\0\xff]"s, true, "[1]", "\0\xff"s},
      {"unicode escape", R"(["\u0041\u00e9", "\ud83d\ude00"])", true, "[\"A\xc3\xa9\", \"\xf0\x9f\x98\x80\"]", ""},
      {"escaped control character", R"(["\u0001"])", true, R"(["\u0001"])", ""},
      {"escaped zero", R"(["a\u0000b"])", true, R"(["a\u0000b"])", ""},
      {"lone surrogate", R"(["\ud83d!"])", true, "[\"\xef\xbf\xbd!\"]", ""},
      {"short unicode escape", R"(["\u12"])", true, R"(["u12"])", "\\"},
      {"unknown escape", R"(["a\qb"])", true, R"(["aqb"])", "\\"},
      {"known escapes", R"(["a\"b\\c\/d\n"])", true, R"(["a\"b\\c/d\n"])", ""},
      {"raw bytes inside strings", "[\"a\tb\nc\rd\0e\xc3\xa9\"]"s, true, "[\"a\\tb\\nc\\rd\\u0000e\xc3\xa9\"]", ""},
      {"duplicate key keeps the last value at the last place", R"({"a": 1, "b": 2, "a": {"x": 2}})", true,
       R"({"b": 2, "a": {"x": 2}})", ""},
      {"escaped key is unescaped", R"({"k\n": 1, "\u0041": 2})", true, R"({"k\n": 1, "A": 2})", ""},
      {"keys differing only by escapes are one key", R"({"\u0041": 1, "A": 2})", true, R"({"A": 2})", ""},
      {"keys differing only by bytes that are not UTF-8 are one key", "{\"\xe1\": 1, \"\x8c\": 2, \"a\": 3}", true,
       "{\"\xef\xbf\xbd\": 2, \"a\": 3}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh driver for each row keeps a tree left by one text from hiding a failure of the next.
    JSON::Driver driver;
    bool ok = false;
    const std::string stray = ParseCapturing(driver, c.text, ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(driver.ToString(), c.compact);
    EXPECT_EQ(stray, c.stray);
    EXPECT_EQ(static_cast<bool>(driver.GetRoot()), c.ok);
  }
}

// Keys of every length around the longest one a string keeps inside itself,
// plain and escaped, in objects that close between the keys of the object
// around them: every key keeps its bytes, its place and its value.
TEST(JsonDriver, KeysOfEveryLengthKeepTheirBytes) {
  // The first letter depends on the length, so keyOf(0) is empty, keyOf(1) is "b" and keyOf(3) is
  // "def". The letters wrap after z, which makes keyOf(1) a prefix of keyOf(27): keys told apart
  // by their beginning alone would be mixed up.
  const auto keyOf = [](int length) {
    std::string key;
    for (int i = 0; i < length; ++i) {
      key += static_cast<char>('a' + (length + i) % 26);
    }
    return key;
  };
  const auto escaped = [](const std::string& key) {
    std::string text;
    for (const char c : key) {
      // The first digit is wrapped in a std::string so that + joins text. A literal plus a char
      // would move a pointer instead.
      text += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    }
    return text;
  };
  constexpr int kLongest = 40;
  std::string text = "{";
  for (int n = 0; n <= kLongest; ++n) {
    // Each inner object holds the key of the mirrored length and this key
    // escaped; at the middle length both are one key.
    text += (n > 0 ? ", \"" : "\"") + keyOf(n) + "\": {\"" + keyOf(kLongest - n) + "\": " + std::to_string(n) +
            ", \"" + escaped(keyOf(n)) + "\": [" + std::to_string(n) + "]}";
  }
  text += "}";
  JSON::Driver driver;
  ASSERT_TRUE(driver.Parse(text));
  const JSON::ValuePtr root = driver.GetRoot();
  // The lengths 0 to 40 give 41 different outer keys, so no outer member replaces another.
  ASSERT_EQ(root->Size(), static_cast<std::size_t>(kLongest + 1));
  int n = 0;
  for (const auto& [key, inner] : root->GetObjectValues()) {
    SCOPED_TRACE("key length " + std::to_string(n));
    EXPECT_EQ(key, keyOf(n));
    // A lookup by key has to reach the same value that the iteration meets at this place.
    EXPECT_EQ(root->GetMember(keyOf(n)), inner);
    std::vector<std::string> innerKeys;
    for (const auto& member : inner->GetObjectValues()) {
      innerKeys.push_back(member.first);
    }
    // At n = 20 the plain and the escaped key are the same 20 letters, so the later member [20]
    // replaces the number 20 and one key is left. At other lengths both keys stay, in the order
    // they were written.
    if (2 * n == kLongest) {
      EXPECT_EQ(innerKeys, std::vector<std::string>{keyOf(n)});
    } else {
      EXPECT_EQ(innerKeys, (std::vector<std::string>{keyOf(kLongest - n), keyOf(n)}));
      EXPECT_EQ(inner->GetMember(keyOf(kLongest - n))->GetInt(), n);
    }
    EXPECT_EQ(inner->GetMember(keyOf(n))->ToString(), "[" + std::to_string(n) + "]");
    ++n;
  }
}

TEST(JsonDriver, LargeObjectsWithRepeatedKeys) {
  // Past the size where objects hash their keys.
  std::string text = "{";
  std::string expected = "{";
  for (int i = 0; i < 30; ++i) {
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // k3 and k17 are left out here because they are written again at the end of the text, and a
    // repeated key moves to the place of its last occurrence.
    if (i != 3 && i != 17) {
      expected += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    }
  }
  text += R"("k3": "again", "k17": [], "k\u0033": "third"})";
  expected += R"("k17": [], "k3": "third"})";
  JSON::Driver driver;
  ASSERT_TRUE(driver.Parse(text));
  EXPECT_EQ(driver.ToString(), expected);
  EXPECT_EQ(driver.GetRoot()->Size(), 30u);
  EXPECT_EQ(driver.GetRoot()->GetMember("k29")->GetInt(), 29);
}

TEST(JsonDriver, ObjectsWhoseKeysAllRepeat) {
  // 40 000 keys, each written twice: each key keeps its last value, at the
  // place of its last occurrence.
  std::string text = "{";
  std::string expected = "{";
  // The first round writes the values 0 to 39999 and the second 40000 to 79999, so key5 is first 5
  // and then 40005. Only the second round goes into the expected text.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40000; ++i) {
      text += "\"key" + std::to_string(i) + "\": " + std::to_string(round * 40000 + i) + ", ";
      if (round == 1) {
        expected += "\"key" + std::to_string(i) + "\": " + std::to_string(round * 40000 + i) + ", ";
      }
    }
  }
  // Drops the last comma and blank from both strings. The grammar refuses a trailing comma, and
  // the writer puts none before the closing brace.
  text.resize(text.size() - 2);
  expected.resize(expected.size() - 2);
  text += "}";
  expected += "}";
  JSON::Driver driver;
  ASSERT_TRUE(driver.Parse(text));
  EXPECT_EQ(driver.GetRoot()->Size(), 40000u);
  EXPECT_EQ(driver.ToString(), expected);
}

// What a parsed document costs is counted in the bytes its values hold in
// arena chunks. A document of one repeated short literal (the hostile shape
// [0,0,...] that a 16 MiB pipe message can carry) holds one value per kind
// and text, not one per element; distinct values still get their own.
TEST(JsonDriver, RepeatedLiteralsCostOneValue) {
  // The element as it stands in the source text and as the writer gives it back. They differ for
  // the empty string, which is read as Null.
  struct Case {
    const char* element;
    const char* written;
  };
  const Case cases[] = {{"0", "0"}, {"true", "true"}, {"false", "false"}, {"null", "null"},
                        {"\"\"", "null"}, {"\"ab\"", "\"ab\""}, {"-1.5e3", "-1.5e3"}};
  constexpr int kElements = 200000;
  for (const Case& c : cases) {
    std::string text = "[";
    for (int i = 0; i < kElements; ++i) {
      text += i == 0 ? "" : ",";
      text += c.element;
    }
    text += "]";
    // Taken before the driver exists, so bytes already held by something else cancel out in the
    // subtraction.
    const std::size_t before = JSON::Arena::HeldBytes();
    JSON::Driver driver;
    ASSERT_TRUE(driver.Parse(text)) << c.element;
    const std::size_t held = JSON::Arena::HeldBytes() - before;
    // The driver is still alive here, so its whole document is counted. The bound is one chunk
    // however many elements there are; a value made for each element would let the cost grow with
    // the count.
    EXPECT_LE(held, JSON::Arena::kLargestChunk) << c.element << ": " << held << " bytes for " << kElements << " elements";
    // The reference stays valid after the temporary pointer from GetRoot is gone, because the
    // driver itself still holds the root.
    const auto& elements = driver.GetRoot()->GetArrayValues();
    ASSERT_EQ(elements.size(), static_cast<std::size_t>(kElements));
    EXPECT_EQ(elements.front()->ToString(), c.written);
    EXPECT_EQ(elements.back()->ToString(), c.written);
  }
  // Distinct values and repeats of several texts keep their own texts.
  JSON::Driver driver;
  // The number 1 and the string "1" have the same characters but different kinds. Sharing values
  // by their text alone would turn one into the other.
  ASSERT_TRUE(driver.Parse("[1, 2, 1, \"x\", \"1\", 1, true, \"x\", 2, \"y\"]"));
  EXPECT_EQ(driver.ToString(), "[1, 2, 1, \"x\", \"1\", 1, true, \"x\", 2, \"y\"]");
}

// A value kept after its document is gone keeps only the chunk it sits in,
// not the whole document.
TEST(JsonDriver, AKeptValueDoesNotPinItsDocument) {
  std::string text = "[";
  // Each object takes well under 200 bytes, so half a mebibyte holds more than 2000 of them. The
  // loop below needs index 1900 in its last round.
  for (int i = 0; text.size() < 512 * 1024; ++i) {
    text += (i == 0 ? "{\"name\": \"product-" : ", {\"name\": \"product-") + std::to_string(i) +
            "\", \"path\": \"/opt/quorvane/cygnet/" + std::to_string(i * 7) + "/bin\", \"size\": " +
            std::to_string(i * 97) + "}";
  }
  text += "]";
  constexpr int kDocuments = 20;
  const std::size_t before = JSON::Arena::HeldBytes();
  std::vector<JSON::ValuePtr> kept;
  for (int d = 0; d < kDocuments; ++d) {
    JSON::Driver driver;
    ASSERT_TRUE(driver.Parse(text));
    // The driver is destroyed at the end of each round, so from then on the kept name is the only
    // thing that can hold memory of that document.
    kept.push_back(driver.GetRoot()->GetElement(d * 100)->GetMember("name"));
  }
  const std::size_t held = JSON::Arena::HeldBytes() - before;
  // Twenty kept values may hold at most twenty chunks, one for each document. If a value held its
  // whole document, the sum would also include the other chunks.
  EXPECT_LE(held, kDocuments * JSON::Arena::kLargestChunk) << held << " bytes held for " << kDocuments << " values";
  EXPECT_EQ(kept[3]->GetString(), "product-300");
  kept.clear();
  // Once the last kept value is gone, the counter must be back at its first reading, so no chunk
  // is left behind.
  EXPECT_EQ(JSON::Arena::HeldBytes(), before);
}

TEST(JsonDriver, ParsedValuesHaveTheirKinds) {
  JSON::Driver driver;
  ASSERT_TRUE(driver.Parse(R"({"a": "", "b": [1, "x", true, false, null], "k\n": "\\u0041", "s": "\u0041"})"));
  const auto root = driver.GetRoot();
  EXPECT_TRUE(root->GetMember("a")->IsNull());
  const auto b = root->GetMember("b");
  ASSERT_TRUE(b && b->IsArray());
  EXPECT_TRUE(b->GetElement(0)->IsNumber());
  EXPECT_EQ(b->GetElement(1)->GetString(), "x");
  EXPECT_TRUE(b->GetElement(2)->IsTrue());
  EXPECT_EQ(b->GetElement(3)->GetType(), JSON::Type::False);
  EXPECT_TRUE(b->GetElement(4)->IsNull());
  EXPECT_EQ(root->GetMember("k\n")->GetString(), "\\u0041");
  // The member is found only under its unescaped name, not under the spelling it had in the text.
  EXPECT_FALSE(root->GetMember("k\\n"));
  EXPECT_EQ(root->GetMember("s")->GetString(), "A");
}

TEST(JsonDriver, CarriageReturnLineEndsGiveTheSameTree) {
  const std::string lf = "{\n  \"a\": [1, 2],\n  \"b\": {\"c\": \"d\"}\n}\n";
  std::string crlf;
  // The text has four line feeds, so the copy gains four carriage returns. They stand outside
  // strings, so the parse drops them from the tree and copies them to standard output.
  for (char c : lf) {
    crlf += c == '\n' ? "\r\n" : std::string(1, c);
  }
  JSON::Driver first;
  JSON::Driver second;
  ASSERT_TRUE(first.Parse(lf));
  bool ok = false;
  EXPECT_EQ(ParseCapturing(second, crlf, ok), "\r\r\r\r");
  ASSERT_TRUE(ok);
  EXPECT_EQ(first.ToString(), second.ToString());
}

// Nested(2) is [[]], balanced text whose depth is the number given.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonDriver, NestingIsBoundedAt512Levels) {
  JSON::Driver driver;
  EXPECT_TRUE(driver.Parse(Nested(JSON::Driver::kMaxDepth)));
  // Writing the deepest accepted tree checks that the writer copes with the same depth as the
  // reader.
  EXPECT_EQ(driver.ToString(), Nested(JSON::Driver::kMaxDepth));
  // One level more is refused, and the 512-level tree from the parse before must be gone as well.
  EXPECT_FALSE(driver.Parse(Nested(JSON::Driver::kMaxDepth + 1)));
  EXPECT_FALSE(driver.GetRoot());

  std::string objects;
  for (int i = 0; i < JSON::Driver::kMaxDepth; ++i) {
    objects += R"({"k": )";
  }
  objects += "1" + std::string(JSON::Driver::kMaxDepth, '}');
  EXPECT_TRUE(driver.Parse(objects));
  // Arrays and objects count towards the same limit: 512 nested objects are accepted alone, and
  // one array around them makes 513.
  EXPECT_FALSE(driver.Parse("[" + objects + "]"));

  // Hostile input: a million open brackets fail cleanly.
  EXPECT_FALSE(driver.Parse(std::string(1000000, '[')));
  // This text is balanced, so only the depth limit can refuse it. The open brackets alone would
  // fail as unclosed anyway.
  EXPECT_FALSE(driver.Parse(Nested(1000000)));
  EXPECT_FALSE(driver.GetRoot());
}

TEST(JsonDriver, FailedParseEmptiesTheDriver) {
  JSON::Driver driver;
  ASSERT_TRUE(driver.Parse(R"({"a": 1})"));
  // The text breaks off after a valid element, so a partly read array has to be thrown away
  // together with the tree of the parse before.
  ASSERT_FALSE(driver.Parse("[1,"));
  EXPECT_FALSE(driver.GetRoot());
  EXPECT_EQ(driver.ToString(), "");
  EXPECT_FALSE(driver.AddMember("b", JSON::MakeNumber("2")));
}

TEST(JsonDriver, BuilderAddsToTheParsedRoot) {
  JSON::Driver driver;
  ASSERT_TRUE(driver.Parse(R"({"a": 1})"));
  // This works without opening anything first, because a successful parse leaves the root open.
  EXPECT_TRUE(driver.AddMember("b", JSON::MakeNumber("2")));
  EXPECT_EQ(driver.ToString(), R"({"a": 1, "b": 2})");
}

TEST(JsonDriver, BuilderOpensEmptyContainers) {
  JSON::Driver driver;
  driver.NewObject();
  // The empty object becomes current as soon as it is added, so the next member lands inside p and
  // not beside it.
  EXPECT_TRUE(driver.AddMember("p", JSON::MakeObject()));
  EXPECT_TRUE(driver.AddMember("q", JSON::MakeNumber("1")));
  EXPECT_EQ(driver.ToString(), R"({"p": {"q": 1}})");

  driver.NewObject();
  EXPECT_TRUE(driver.AddMember("p", JSON::MakeObject()));
  // Closing p makes the root current again, so this time q is stored next to p.
  driver.CloseContainer();
  EXPECT_TRUE(driver.AddMember("q", JSON::MakeNumber("1")));
  EXPECT_EQ(driver.ToString(), R"({"p": {}, "q": 1})");

  // A container added with content is stored but not opened.
  auto full = JSON::MakeArray();
  full->Append(JSON::MakeTrue());
  driver.NewArray();
  EXPECT_TRUE(driver.AddElement(full));
  // The Null goes into the outer array. Had the filled array been opened, the result would be
  // [[true, null]].
  EXPECT_TRUE(driver.AddElement(JSON::MakeNull()));
  EXPECT_EQ(driver.ToString(), "[[true], null]");

  driver.NewArray();
  EXPECT_TRUE(driver.AddElement(JSON::MakeArray()));
  EXPECT_TRUE(driver.AddElement(JSON::MakeNumber("1")));
  // The first call closes the inner array and the second the root. A closed root is still the
  // root, so its text can be written afterwards, but nothing more can be added.
  driver.CloseContainer();
  driver.CloseContainer();
  driver.CloseContainer();  // nothing open: no effect
  EXPECT_FALSE(driver.AddElement(JSON::MakeNumber("2")));
  EXPECT_EQ(driver.ToString(), "[[1]]");
}

TEST(JsonDriver, BuilderRefusesMisuse) {
  JSON::Driver driver;
  EXPECT_FALSE(driver.AddMember("a", JSON::MakeNumber("1")));
  EXPECT_FALSE(driver.AddElement(JSON::MakeNumber("1")));
  EXPECT_EQ(driver.ToString(), "");
  driver.NewObject();
  EXPECT_FALSE(driver.AddElement(JSON::MakeNumber("1")));
  EXPECT_FALSE(driver.AddMember("a", nullptr));
  driver.NewArray();
  EXPECT_FALSE(driver.AddMember("a", JSON::MakeNumber("1")));
  EXPECT_FALSE(driver.AddElement(nullptr));
  EXPECT_EQ(driver.ToString(), "[]");

  ASSERT_TRUE(driver.Parse("[1]"));
  // A refused SetRoot must leave the parsed [1] in place, so the check has to come before the
  // driver is cleared.
  EXPECT_FALSE(driver.SetRoot(JSON::MakeNumber("5")));
  EXPECT_FALSE(driver.SetRoot(nullptr));
  EXPECT_EQ(driver.ToString(), "[1]");
  auto root = JSON::MakeObject();
  root->Set("x", JSON::MakeTrue());
  // SetRoot opens the object although it already has a member, unlike AddMember and AddElement,
  // which open only empty containers.
  EXPECT_TRUE(driver.SetRoot(root));
  EXPECT_EQ(driver.GetRoot(), root);
  EXPECT_TRUE(driver.AddMember("y", JSON::MakeFalse()));
  // The driver works on the caller's object and not on a copy, so a member added through the
  // driver shows up in the caller's pointer.
  EXPECT_EQ(root->ToString(), R"({"x": true, "y": false})");
  driver.Clear();
  EXPECT_FALSE(driver.GetRoot());
  EXPECT_FALSE(driver.AddMember("z", JSON::MakeNull()));
}

TEST(JsonDriver, KeysAddedByCodeAreStoredAsGiven) {
  JSON::Driver driver;
  driver.NewObject();
  // The key is the three characters k, backslash and n. AddMember does not unescape, so the writer
  // has to double the backslash for the key to survive being read again.
  EXPECT_TRUE(driver.AddMember("k\\n", JSON::MakeNumber("1")));
  EXPECT_TRUE(driver.GetRoot()->GetMember("k\\n"));
  EXPECT_FALSE(driver.GetRoot()->GetMember("k\n"));
  const std::string text = driver.ToString();
  EXPECT_EQ(text, R"({"k\\n": 1})");
  // What code stored comes back from the text unchanged.
  JSON::Driver reader;
  ASSERT_TRUE(reader.Parse(text));
  EXPECT_TRUE(reader.GetRoot()->GetMember("k\\n"));
}

TEST(JsonDriver, ParserOperationsStoreUnderThePendingKey) {
  JSON::Driver driver;
  EXPECT_FALSE(driver.Add(JSON::MakeNumber("1")));  // nothing open: ignored
  EXPECT_TRUE(driver.Add(JSON::MakeObject()));
  // The key is given as raw text with a backslash and a t. Add turns them into one tab when it
  // stores the value, in contrast to AddMember, which keeps a key as it is.
  driver.SetKey("a\\tb");
  EXPECT_TRUE(driver.Add(JSON::MakeNumber("1")));
  EXPECT_TRUE(driver.Add(JSON::MakeNumber("2")));  // the pending key was emptied
  EXPECT_EQ(driver.ToString(), R"({"a\tb": 1, "": 2})");
}

TEST(JsonDriver, ParsesStreams) {
  JSON::Driver driver;
  std::istringstream good(R"(  {"a": [1, 2]} )");
  EXPECT_TRUE(driver.Parse(good));
  EXPECT_EQ(driver.ToString(), R"({"a": [1, 2]})");

  std::istringstream prefixed("skip[true]");
  // Reading starts at the stream's current position, so the four letters before the document are
  // never seen. Parsed from its beginning, the text would have put them on standard output.
  prefixed.seekg(4);
  EXPECT_TRUE(driver.Parse(prefixed));
  EXPECT_EQ(driver.ToString(), "[true]");

  std::istringstream atEnd("[1]");
  // Nothing is left to read, which counts as empty text and is refused.
  atEnd.seekg(0, std::ios::end);
  EXPECT_FALSE(driver.Parse(atEnd));
  std::istringstream failed("[1]");
  failed.setstate(std::ios::failbit);
  EXPECT_FALSE(driver.Parse(failed));
  std::istringstream eof("[1]");
  std::string sink;
  // This takes the whole text and runs into the end, so the stream arrives with its end flag
  // already set and without a document.
  eof >> sink;
  EXPECT_FALSE(driver.Parse(eof));

  // A stream told to throw at its end still parses.
  std::istringstream throwing("[1, 2]");
  // Reaching the end now makes the stream throw. That is the normal end of the input, so it must
  // neither escape from Parse nor count as a read error.
  throwing.exceptions(std::ios::failbit | std::ios::eofbit);
  EXPECT_TRUE(driver.Parse(throwing));
  EXPECT_EQ(driver.ToString(), "[1, 2]");
}

// Gives its text, then fails the read.
class FailingBuffer : public std::streambuf {
 public:
  // The whole text is handed out as the read area at once, so underflow is called only after its
  // last byte. The area points into text_, so the string must not change or move while the buffer
  // is in use.
  explicit FailingBuffer(std::string text) : text_(std::move(text)) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  // Throws where an ordinary buffer would report the end of the input. The read functions of
  // std::istream catch this and set badbit.
  int_type underflow() override { throw std::runtime_error("device error"); }

 private:
  std::string text_;
};

TEST(JsonDriver, ReadErrorFailsTheParse) {
  JSON::Driver driver;
  // The document is complete before the error comes. Taking the error for the end of the input
  // would make the parse succeed, which is what this case rules out.
  FailingBuffer buffer("[1, 2]");
  std::istream input(&buffer);
  EXPECT_FALSE(driver.Parse(input));
  EXPECT_FALSE(driver.GetRoot());

  FailingBuffer throwingBuffer("[1, 2]");
  std::istream throwing(&throwingBuffer);
  // With badbit in the mask the stream passes the buffer's exception on to its reader, so Parse
  // also has to turn a thrown error into a false result.
  throwing.exceptions(std::ios::badbit);
  EXPECT_FALSE(driver.Parse(throwing));
  EXPECT_FALSE(driver.GetRoot());
}

// A document larger than the reader's slices, with tokens across every
// slice boundary, reads the same from a stream as from text.
TEST(JsonDriver, StreamSlicesDoNotSplitTokens) {
  const std::vector<std::string> items = {"true",       "false", "null", "-12.5e+3", R"("a\u00e9\n\"b")", R"("\q")",
                                          R"({"ke\ty": {"k": 1}, "long key here": "v"})"};
  // Each round adds one blank, so the 90 bytes after the padding move on by one byte. Over the 120
  // rounds each of them passes offset 65536, so a slice that ends there cuts the tokens at each
  // possible place.
  for (std::size_t pad = 65420; pad < 65540; ++pad) {
    std::string text = "[" + std::string(pad, ' ');
    for (const auto& item : items) {
      text += item + ",";
    }
    text += "1]";
    JSON::Driver fromText;
    JSON::Driver fromStream;
    bool ok = false;
    ParseCapturing(fromText, text, ok);
    ASSERT_TRUE(ok) << pad;
    std::istringstream input(text);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(fromStream.Parse(input)) << pad;
    // The unknown escape \q sends a backslash to standard output in each round. The text is not
    // needed, but the capture must be ended before the next round can start one.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fromStream.ToString(), fromText.ToString()) << pad;
  }
}

TEST(JsonDriver, ConcurrentParsesShareNothing) {
  std::vector<std::string> texts;
  std::vector<std::string> expected;
  for (int t = 0; t < 8; ++t) {
    std::string text = "[";
    for (int i = 0; i < 2000; ++i) {
      // The text is written just as the writer would give it, blanks included, so each thread's
      // result can be compared with its own input. The line feed stays an escape here, because the
      // literal is raw.
      text += (i ? ", " : "") + std::string(R"({"t": )") + std::to_string(t) + R"(, "s": "v\n)" + std::to_string(i) +
              "\"}";
    }
    text += "]";
    texts.push_back(text);
  }
  // Sized before the threads start. Each thread then writes only its own element and the vector
  // never grows, so no lock is needed.
  std::vector<std::string> results(texts.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < texts.size(); ++t) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The vectors outlive the threads and are captured by reference.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        JSON::Driver driver;
        // A failed parse ends the thread without a report of its own. It shows in the comparison
        // after the join, where the result is still empty if the first round failed.
        if (!driver.Parse(texts[t])) {
          return;
        }
        results[t] = driver.ToString();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (std::size_t t = 0; t < texts.size(); ++t) {
    EXPECT_EQ(results[t], texts[t]);
  }
}

// --- An independent reader accepts what we write --------------------------------

class ScratchFolder {
 public:
  // Uses EXPECT because a fatal assertion returns from the function it is in, which a constructor
  // does not allow. The helper's result converts to false on success.
  ScratchFolder() {
    std::string path;
    EXPECT_FALSE(platform::MakePrivateTemporaryFolder("json_driver_test_", path));
    path_ = path;
  }
  // Removes the folder with its contents when the test ends, also after a failed assertion. The
  // error_code overload reports a file error without throwing, which matters in a destructor.
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  // Binary mode keeps line ends as they are, since the files are compared byte by byte. The stream
  // closes when the function returns, so the bytes are written out before Python opens the file.
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Callers only compare the result with 0. Other values of std::system depend on the platform.
int RunShell(const std::string& command) { return std::system(command.c_str()); }

TEST(JsonDriver, PythonReadsWhatWeWrite) {
  if (RunShell("python3 -c 'import json' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is missing";
  }
  // Documents whose strings need no escapes are valid JSON in both forms; the
  // others are checked in the compact form, which is the stored one.
  struct Document {
    std::string text;
    bool indentedToo;
  };
  const std::vector<Document> documents = {
      {R"({})", true},
      {R"([])", true},
      {R"({"a": 1, "b": [true, false, null], "c": {"d": "e", "f": []}, "g": -12.5})", true},
      {R"([[], {}, [[1]], {"x": {"y": {"z": "deep"}}}])", true},
      {R"({"": "", "empty": {}, "list": [{}, []]})", true},
      {R"({"utf8": "caf\u00e9 \u20ac \ud83d\ude00", "plain": "slash / ok"})", true},
      {R"({"quote": "a\"b", "back": "c\\d", "ctl": "\b\f\n\r\t", "low": "\u0001\u001f\u0000"})", false},
      {R"({"k\"ey\n": 1, "\\": 2})", false},
      {R"(["\u007f", "\\u0041", "tab\tin"])", false},
      {R"({"dup": 1, "other": 2, "num": 12345678901234567890})", true},
      // Bytes that are not UTF-8 come out as U+FFFD.
      {"{\"bad\": \"\xFF\xFE\", \"cut\": \"a\xE2\x82\", \"k\xC0\": \"\xED\xA0\x80\"}", false},
  };
  ScratchFolder scratch;
  std::string listing;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    JSON::Driver driver;
    ASSERT_TRUE(driver.Parse(documents[i].text)) << documents[i].text;
    const auto compactFile = scratch.Path() / ("c" + std::to_string(i) + ".json");
    WriteFile(compactFile, driver.ToString());
    // One path on each line, in the order in which Python will answer. The comparison below pairs
    // paths and answers by this order alone.
    listing += compactFile.string() + "\n";
    if (documents[i].indentedToo) {
      std::ostringstream indented;
      driver.GetRoot()->WritePretty(indented, 0);
      const auto indentedFile = scratch.Path() / ("i" + std::to_string(i) + ".json");
      WriteFile(indentedFile, indented.str());
      listing += indentedFile.string() + "\n";
    }
  }
  // One Python process runs json.tool on every file (its exit status is the
  // verdict), then writes back what it read in its own compact form with our
  // separators: for these documents (numbers Python writes as given) that
  // must be our compact bytes, which shows it read the same values.
  WriteFile(scratch.Path() / "list.txt", listing);
  const auto script = scratch.Path() / "check.py";
  // The script opens its output and reads the list before the loop replaces sys.argv, which
  // json.tool takes its arguments from. A refused file gives the line "refused null" and the loop
  // goes on, so one bad document does not hide the others. Non-ASCII characters are written as
  // they are, as the driver writes them.
  WriteFile(script,
            "import json, json.tool, os, sys\n"
            "out = open(sys.argv[2], 'w', encoding='utf-8', newline='')\n"
            "for name in open(sys.argv[1]).read().split():\n"
            "    sys.argv = ['json.tool', name, os.devnull]\n"
            "    try:\n"
            "        json.tool.main()\n"
            "        verdict = 'ok'\n"
            "    except SystemExit as exit:\n"
            "        verdict = 'ok' if not exit.code else 'refused'\n"
            "    value = json.load(open(name, encoding='utf-8')) if verdict == 'ok' else None\n"
            "    out.write(verdict + ' ' + json.dumps(value, ensure_ascii=False, separators=(', ', ': ')) + '\\n')\n");
  // Status 0 only says that the script ran to its end. Whether a document was accepted stands in
  // its verdict line.
  ASSERT_EQ(RunShell("python3 " + script.string() + " " + (scratch.Path() / "list.txt").string() + " " +
                     (scratch.Path() / "python.txt").string()),
            0);
  std::istringstream names(listing);
  std::istringstream verdicts(ReadFile(scratch.Path() / "python.txt"));
  std::string name;
  std::string verdict;
  std::size_t checked = 0;
  while (std::getline(names, name)) {
    ASSERT_TRUE(std::getline(verdicts, verdict)) << name;
    const std::string written = ReadFile(name);
    JSON::Driver ours;
    // Reading the file back gives the compact text for indented files too, so one comparison
    // serves both forms.
    ASSERT_TRUE(ours.Parse(written)) << name;
    EXPECT_EQ(verdict, "ok " + ours.ToString()) << written;
    ++checked;
  }
  // Guards against a loop that checks too little: 11 compact files and 7 indented ones make 18, so
  // a count of 11 or less means the indented files were left out.
  EXPECT_GT(checked, documents.size());
}

TEST(JsonDriver, GetAttributeGivesContainersAndStringsOrThrowsItsTexts) {
  JSON::Driver driver;
  ASSERT_TRUE(driver.Parse(R"({"o": {"s": "text"}, "a": [1], "n": 5, "s": "v", "t": true, "f": false, "z": null})"));
  const JSON::ValuePtr root = driver.GetRoot();
  JSON::ValuePtr member;
  JSON::Driver::GetAttribute(root, "o", member);
  std::string text;
  JSON::Driver::GetAttribute(member, "s", text);
  EXPECT_EQ(text, "text");
  // From here on member is the array of "a". The table below uses it as a value that is no Object,
  // so this call has to stay in front of it.
  JSON::Driver::GetAttribute(root, "a", member);
  EXPECT_TRUE(member->IsArray());
  // Runs the call and gives back the text of its error. The fallback text does not begin with the
  // prefix, so a call that throws nothing cannot pass for an expected error.
  const auto errorOf = [](auto call) -> std::string {
    try {
      call();
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "(nothing thrown)";
  };
  const std::string prefix = "JSON::Driver::GetAttribute - ";
  // An empty error text means that this overload succeeds for the row, so its check is skipped.
  // For "o" and "a" that is the container overload, for "s" the text overload.
  struct Case {
    JSON::ValuePtr value;
    std::string key;
    std::string container;  // the error of the container overload
    std::string string;     // the error of the text overload
  };
  const std::vector<Case> cases = {
      {nullptr, "o", "Value is null", "Value is null"},
      {root, "missing", "Empty field: missing", "Empty field: missing"},
      {member, "0", "Empty field: 0", "Empty field: 0"},  // an Array is no Object
      {root, "n", "n is neither an Array nor an Object. Actual type: Number", "n is not a String. Actual type: Number"},
      {root, "s", "s is neither an Array nor an Object. Actual type: String", ""},
      {root, "t", "t is neither an Array nor an Object. Actual type: True", "t is not a String. Actual type: True"},
      {root, "f", "f is neither an Array nor an Object. Actual type: False", "f is not a String. Actual type: False"},
      {root, "z", "z is neither an Array nor an Object. Actual type: Null", "z is not a String. Actual type: Null"},
      {root, "o", "", "o is not a String. Actual type: Object"},
      {root, "a", "", "a is not a String. Actual type: Array"},
  };
  for (const Case& c : cases) {
    JSON::ValuePtr out;
    std::string outText;
    if (!c.container.empty()) {
      // The type of the last argument picks the overload: a ValuePtr asks for a container, a
      // std::string for text.
      EXPECT_EQ(errorOf([&] { JSON::Driver::GetAttribute(c.value, c.key, out); }), prefix + c.container) << c.key;
    }
    if (!c.string.empty()) {
      EXPECT_EQ(errorOf([&] { JSON::Driver::GetAttribute(c.value, c.key, outText); }), prefix + c.string) << c.key;
    }
  }
}

}  // namespace
