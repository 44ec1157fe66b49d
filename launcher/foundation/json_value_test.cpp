/*
 * Builds value trees with the factories and compares what comes back, byte for byte where text is
 * concerned, with strings written out by hand or computed beside the tree. Small helpers turn a
 * value into its compact or indented text; others build, measure and write trees hundreds of
 * thousands of levels deep, where one stack frame per level would not fit. The cases go from the
 * writers and the escaping to member order, look-ups, conversions, cloning and release. The tests
 * share no state: each one makes its own values, so they can run in any order.
 */
#include "launcher/foundation/json_value.h"
#include "launcher/foundation/json_driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <cstdint>
#include <sstream>
#include <streambuf>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

std::string Pretty(const JSON::Value& value, int depth = 0) {
  std::ostringstream out;
  value.WritePretty(out, depth);
  return out.str();
}

// Goes through the stream and also checks that ToString gives the same bytes, so a case that uses
// this helper covers both ways to the compact text.
std::string Compact(const JSON::Value& value) {
  std::ostringstream out;
  value.Write(out);
  EXPECT_EQ(out.str(), value.ToString());
  return out.str();
}

// One row of the writer table. The tree is given as a function, so it is built only when its row
// is reached, under the trace that names the row.
struct WriterCase {
  const char* name;
  std::function<JSON::ValuePtr()> build;
  std::string compact;
  std::string pretty;
};

TEST(JsonValue, WritersGiveTheExactBytes) {
  const std::vector<WriterCase> cases = {
      {"empty object", [] { return JSON::MakeObject(); }, "{}", "{}"},
      {"empty array", [] { return JSON::MakeArray(); }, "[]", "[]"},
      {"literals",
       [] {
         auto a = JSON::MakeArray();
         a->Append(JSON::MakeTrue());
         a->Append(JSON::MakeFalse());
         a->Append(JSON::MakeNull());
         a->Append(JSON::MakeBool(true));
         a->Append(JSON::MakeBool(false));
         return a;
       },
       "[true, false, null, true, false]",
       "[\n    true,\n    false,\n    null,\n    true,\n    false\n]"},
      {"object with array",
       [] {
         auto o = JSON::MakeObject();
         o->Set("a", JSON::MakeNumber("1"));
         auto b = JSON::MakeArray();
         b->Append(JSON::MakeTrue());
         b->Append(JSON::MakeNull());
         o->Set("b", b);
         return o;
       },
       R"({"a": 1, "b": [true, null]})",
       "{\n    \"a\": 1,\n    \"b\": [\n        true,\n        null\n    ]\n}"},
      {"array holding an empty object",
       [] {
         auto a = JSON::MakeArray();
         a->Append(JSON::MakeObject());
         return a;
       },
       "[{}]", "[\n    {}\n]"},
      {"nested empties",
       [] {
         auto o = JSON::MakeObject();
         o->Set("o", JSON::MakeObject());
         o->Set("a", JSON::MakeArray());
         return o;
       },
       R"({"o": {}, "a": []})", "{\n    \"o\": {},\n    \"a\": []\n}"},
      {"strings: escaped when compact, raw when indented",
       [] {
         auto o = JSON::MakeObject();
         // The value holds a backslash followed by the letter n and then a real newline. The
         // compact text must keep them apart, as \\n and \n, while the indented text shows both
         // bytes for byte.
         o->Set("k\"\\\n", JSON::MakeString("q\"b\\n\nt", true));
         return o;
       },
       R"({"k\"\\\n": "q\"b\\n\nt"})", "{\n    \"k\"\\\n\": \"q\"b\\n\nt\"\n}"},
      {"numbers keep their text",
       [] {
         auto a = JSON::MakeArray();
         // The texts would change if they passed through a numeric type: 007 would lose its zeros,
         // 1.50E+02 its form, and the thirty digits do not fit 64 bits. 007 is not valid JSON
         // either, but MakeNumber does not validate.
         for (const char* text : {"1.50E+02", "007", "-0", "1e-7", "123456789012345678901234567890"}) {
           a->Append(JSON::MakeNumber(text));
         }
         return a;
       },
       "[1.50E+02, 007, -0, 1e-7, 123456789012345678901234567890]",
       "[\n    1.50E+02,\n    007,\n    -0,\n    1e-7,\n    123456789012345678901234567890\n]"},
      {"empty string: Null or String",
       [] {
         auto a = JSON::MakeArray();
         // The literal picks the const char* overload and std::string() below picks the other one;
         // both have to turn an empty text into Null when the flag is set.
         a->Append(JSON::MakeString("", true));
         a->Append(JSON::MakeString("", false));
         a->Append(JSON::MakeString(std::string(), true));
         return a;
       },
       R"([null, "", null])", "[\n    null,\n    \"\",\n    null\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = c.build();
    EXPECT_EQ(Compact(*value), c.compact);
    EXPECT_EQ(Pretty(*value), c.pretty);
  }
}

TEST(JsonValue, IndentedWriterStartsAtTheGivenDepth) {
  auto a = JSON::MakeArray();
  a->Append(JSON::MakeNumber("1"));
  // Elements stand one level deeper than the container: (2 + 1) * 4 = 12 spaces, and the closing
  // bracket has 2 * 4 = 8. The opening bracket gets no indent, because it follows whatever the
  // caller has already written on that line. A plain value ignores the depth.
  EXPECT_EQ(Pretty(*a, 2), "[\n            1\n        ]");
  EXPECT_EQ(Pretty(*JSON::MakeNumber("5"), 3), "5");
}

TEST(JsonValue, EscapeStringWritesValidJson) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x0b"s, R"("\u0001\u001f\u000b")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\\u0041", R"("\\u0041")"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(JSON::EscapeString(text), escaped) << text;
    // The way back: substr removes the two quotes, because UnescapeString expects only the text
    // between them.
    EXPECT_EQ(JSON::UnescapeString(escaped.substr(1, escaped.size() - 2)), text) << escaped;
  }
}

TEST(JsonValue, EscapeStringWritesEachInvalidByteAsReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // The number of replacement characters is the point here. Bytes that begin a valid sequence and
  // are then cut short give one together, as E2 82 does. In E0 80 AF the second byte may not
  // follow E0, so no valid beginning is longer than one byte and each of the three gives its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xFF\xFE", r + r},
      {"a\x80" "b", "a" + r + "b"},                        // stray continuation byte
      {"\xC0\xAF", r + r},                               // overlong slash
      {"\xE0\x80\xAF", r + r + r},                       // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},                       // surrogate half
      {"\xF4\x90\x80\x80", r + r + r + r},               // above U+10FFFF
      {"x\xE2\x82", "x" + r},                            // cut short at the end
      {"\xE2\x82\"", r + "\\\""},                     // cut short by a quote
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},
      {"\xC3\xA9\xFF\xF0\x9F\x98\x80", "\xC3\xA9" + r + "\xF0\x9F\x98\x80"},
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},  // edges that are valid
  };
  for (const auto& [text, content] : cases) {
    EXPECT_EQ(JSON::EscapeString(text), "\"" + content + "\"") << text;
  }
  // Keys too, through the compact writer.
  auto o = JSON::MakeObject();
  // The Object holds the raw bytes; the replacement characters appear only in the written text.
  o->Set("k\xFF", JSON::MakeString("\xFE", true));
  EXPECT_EQ(o->ToString(), "{\"k" + r + "\": \"" + r + "\"}");
}

TEST(JsonValue, UnescapeStringDecodesEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(a\"b\\c\/d\n)", "a\"b\\c/d\n"},
      {R"(\b\f\r\t)", "\b\f\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xc3\xa9\xe2\x82\xac"},
      {R"(\u0000)", "\0"s},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\uD834\uDD1E!)", "\xf0\x9d\x84\x9e!"},
      // Lone surrogates have no UTF-8 form: U+FFFD stands in for them.
      {R"(\ud83d)", "\xef\xbf\xbd"},
      {R"(\ud83dx)", "\xef\xbf\xbdx"},
      {R"(\ude00\ud83d)", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"(\ud83d\u0041)", "\xef\xbf\xbd" "A"},
      {R"(\ud83d\n)", "\xef\xbf\xbd\n"},
      {R"(\ud83d\u12)", "\xef\xbf\xbd" R"(\u12)"},
      {"\\ud83d\\", "\xef\xbf\xbd"},
      // Not an escape: the backslash stays.
      {R"(\q)", R"(\q)"},
      {R"(\u12)", R"(\u12)"},
      {R"(\u12G4)", R"(\u12G4)"},
      {R"(\x)", R"(\x)"},
      // A final backslash is dropped.
      {"ab\\", "ab"},
      {"\\", ""},
      {"raw \"quote\" / slash", "raw \"quote\" / slash"},
  };
  for (const auto& [escaped, text] : cases) {
    EXPECT_EQ(JSON::UnescapeString(escaped), text) << escaped;
    // Appended after what the buffer holds, and after a long plain run.
    std::string out = "kept";
    // The buffer starts with content, so an implementation that cleared or overwrote it would fail
    // here.
    JSON::AppendUnescaped(out, escaped);
    EXPECT_EQ(out, "kept" + text) << escaped;
    const std::string plain(100, 'p');
    EXPECT_EQ(JSON::UnescapeString(plain + escaped), plain + text) << escaped;
  }
}

TEST(JsonValue, SetKeepsOrderAndMovesAReSetKeyToTheEnd) {
  auto o = JSON::MakeObject();
  o->Set("a", JSON::MakeNumber("1"));
  o->Set("b", JSON::MakeNumber("2"));
  // The key leaves its first place and goes behind b, leaving an empty slot that neither the text
  // nor Size may show.
  o->Set("a", JSON::MakeNumber("3"));
  EXPECT_EQ(o->ToString(), R"({"b": 2, "a": 3})");
  EXPECT_EQ(o->Size(), 2u);
  o->Set("a", JSON::MakeNumber("4"));  // already last: stays last
  EXPECT_EQ(o->ToString(), R"({"b": 2, "a": 4})");
}

// Sets keys on an Object and on a plain list that follows the order rules
// step by step, and compares the two after every step.
TEST(JsonValue, ReSetKeysFollowTheOrderRulesThroughCompaction) {
  auto o = JSON::MakeObject();
  std::vector<std::pair<std::string, std::string>> model;
  // A fixed seed gives the same keys on each run, so a step number in a failure message can be
  // reproduced.
  std::uint32_t seed = 7;
  const auto next = [&seed] {
    // The unsigned product wraps modulo 2^32, which is well defined. Bits 8 to 23 are used because
    // the lowest bits of such a generator repeat after short periods. The first call turns 7 into
    // 3429651764 and returns 27733, so step 0 sets "k5" (27733 % 8 = 5).
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFF;
  };
  for (int step = 0; step < 3000; ++step) {
    // Few keys first (small objects), then many (indexed ones); repeats are
    // frequent, so empty slots pile up and are compacted again and again.
    const int keys = step < 500 ? 8 : 200;
    // Eight keys stay below the 12 members at which an Object starts its hash index, so the first
    // 500 steps cover the search in order; 200 keys then take it past that size.
    const std::string key = "k" + std::to_string(next() % keys);
    const std::string number = std::to_string(step);
    o->Set(key, JSON::MakeNumber(number));
    // Removing the old entry before appending is the plain, slow form of the rule that a key
    // occurs once and moves to the end.
    std::erase_if(model, [&key](const auto& member) { return member.first == key; });
    model.emplace_back(key, number);
    // The full comparison runs at multiples of 97, step 0 included, and once more at step 2999,
    // which is not a multiple (97 * 30 = 2910), so the final state is checked too.
    if (step % 97 == 0 || step == 2999) {
      std::string expected = "{";
      for (const auto& [k, v] : model) {
        // A size above 1 means that something already follows the opening brace, so a separator is
        // due. The keys need no escaping, being a k and digits.
        expected += (expected.size() > 1 ? ", \"" : "\"") + k + "\": " + v;
      }
      expected += "}";
      ASSERT_EQ(o->ToString(), expected) << step;
      ASSERT_EQ(o->Size(), model.size());
      ASSERT_EQ(o->Clone()->ToString(), expected);
      // The iterator has to step over the empty slots: one that slipped through would shift the
      // keys against the model and hand out a null value.
      std::size_t listed = 0;
      for (const auto& [k, v] : o->GetObjectValues()) {
        ASSERT_EQ(k, model[listed].first);
        ASSERT_EQ(v->GetString(), model[listed].second);
        ++listed;
      }
      // The loop alone would not notice a list that ends too early; this count does.
      ASSERT_EQ(listed, model.size());
      for (const auto& [k, v] : model) {
        ASSERT_EQ(o->Get(k)->GetString(), v) << k;
      }
    }
  }
}

TEST(JsonValue, ManyReSetKeysStayCheap) {
  // 40 000 keys, each set twice: every second set moves a key to the end.
  auto o = JSON::MakeObject();
  // The second round always re-sets the member that is then first. Erasing it from the front of a
  // plain vector would shift 39 999 others each time, about 1.6 billion moves in all. Nothing here
  // measures time, so a loss of the constant cost shows only as a much longer run.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40000; ++i) {
      o->Set("key" + std::to_string(i), JSON::MakeNumber(std::to_string(round)));
    }
  }
  ASSERT_EQ(o->Size(), 40000u);
  // After a whole round of moves the order is key0 to key39999 again, and begin() must skip any
  // empty slots left in front of key0.
  EXPECT_EQ(o->GetObjectValues().begin()->first, "key0");
  EXPECT_EQ(o->Get("key39999")->GetInt(), 1);
}

TEST(JsonValue, LargeObjectsKeepOrderAndFindEveryKey) {
  // Past the size where the object starts hashing its keys.
  auto o = JSON::MakeObject();
  std::string expected = "{";
  for (int i = 0; i < 300; ++i) {
    o->Set("k" + std::to_string(i), JSON::MakeNumber(std::to_string(i)));
  }
  // Re-sets the 43 multiples of 7 from 0 to 294. They end up behind the other 257 keys in
  // ascending order, which is why the expected text is built in two passes.
  for (int i = 0; i < 300; i += 7) {
    o->Set("k" + std::to_string(i), JSON::MakeNumber("-" + std::to_string(i)));
  }
  for (int i = 0; i < 300; ++i) {
    if (i % 7 != 0) {
      expected += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    }
  }
  for (int i = 0; i < 300; i += 7) {
    expected += "\"k" + std::to_string(i) + "\": -" + std::to_string(i) + ", ";
  }
  // Cuts the separator behind the last member.
  expected.resize(expected.size() - 2);
  expected += "}";
  EXPECT_EQ(o->ToString(), expected);
  EXPECT_EQ(o->Size(), 300u);
  for (int i = 0; i < 300; ++i) {
    const auto found = o->Get("k" + std::to_string(i));
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(found->GetInt(), i % 7 == 0 ? -i : i);
  }
  // A key that was never set must end the search in the index with a null result.
  EXPECT_FALSE(o->Get("k300"));
  EXPECT_EQ(o->Clone()->ToString(), expected);
  // The clone has to answer look-ups by itself, not just write the same text. 299 is no multiple
  // of 7, so its number is still positive.
  EXPECT_EQ(o->Clone()->GetMember("k299")->GetInt(), 299);
}

TEST(JsonValue, KeysSetByCodeAreStoredAsGiven) {
  auto o = JSON::MakeObject();
  // These are two bytes, a backslash and an n. Set does not unescape them, so looking up a real
  // newline finds nothing.
  o->Set("\\n", JSON::MakeNumber("1"));
  o->Set("\\u0041", JSON::MakeNumber("2"));
  o->Set("\\q", JSON::MakeNumber("3"));
  EXPECT_TRUE(o->Get("\\n"));
  EXPECT_FALSE(o->Get("\n"));
  EXPECT_TRUE(o->Get("\\u0041"));
  EXPECT_FALSE(o->Get("A"));
  EXPECT_TRUE(o->Get("\\q"));
  // Written back escaped, so a reader gets the same key bytes.
  EXPECT_EQ(o->ToString(), R"({"\\n": 1, "\\u0041": 2, "\\q": 3})");
}

TEST(JsonValue, LookUpsAreByExactBytes) {
  auto o = JSON::MakeObject();
  o->Set("Key", JSON::MakeNumber("1"));
  // The s suffix makes a std::string of three bytes; a plain literal would end at the zero byte
  // and store the key "a", which must not be found.
  o->Set("a\0b"s, JSON::MakeNumber("2"));
  EXPECT_FALSE(o->Get("key"));
  EXPECT_FALSE(o->Get("a"));
  EXPECT_EQ(o->Get("a\0b"s)->GetInt(), 2);
  EXPECT_EQ(o->GetMember("Key")->GetInt(), 1);
}

// A null value pointer is also the mark of an empty slot, so a stored null would be skipped by
// iteration and yet counted by Size.
TEST(JsonValue, NullPointersAreNotStored) {
  auto o = JSON::MakeObject();
  o->Set("a", nullptr);
  auto a = JSON::MakeArray();
  a->Append(nullptr);
  EXPECT_EQ(o->ToString(), "{}");
  EXPECT_EQ(a->ToString(), "[]");
}

TEST(JsonValue, AccessorsGiveFixedResultsForOtherKinds) {
  // The order follows the numbers of JSON::Type, so the index serves as the expected kind below.
  // The String also holds "12", which shows that GetInt converts Numbers only and gives -1 here.
  const JSON::ValuePtr values[] = {JSON::MakeObject(), JSON::MakeArray(), JSON::MakeNumber("12"),
                                   JSON::MakeString("12", true), JSON::MakeTrue(), JSON::MakeFalse(), JSON::MakeNull()};
  const char* names[] = {"Object", "Array", "Number", "String", "True", "False", "Null"};
  for (int kind = 0; kind < 7; ++kind) {
    const auto& v = *values[kind];
    SCOPED_TRACE(names[kind]);
    EXPECT_EQ(static_cast<int>(v.GetType()), kind);
    EXPECT_EQ(v.GetTypeName(), names[kind]);
    EXPECT_EQ(v.IsObject(), kind == 0);
    EXPECT_EQ(v.IsArray(), kind == 1);
    EXPECT_EQ(v.IsNumber(), kind == 2);
    EXPECT_EQ(v.IsString(), kind == 3);
    EXPECT_EQ(v.IsTrue(), kind == 4);
    EXPECT_EQ(v.IsBool(), kind == 4 || kind == 5);
    EXPECT_EQ(v.IsNull(), kind == 6);
    EXPECT_EQ(v.GetString(), kind == 2 || kind == 3 ? "12" : "");
    EXPECT_EQ(v.GetInt(), kind == 2 ? 12 : -1);
    EXPECT_EQ(v.GetInt64(), kind == 2 ? 12 : -1);
    EXPECT_EQ(v.Size(), 0u);
    EXPECT_FALSE(v.GetMember("a"));
    EXPECT_FALSE(v.GetElement(0));
    if (kind != 0) {
      // Caught by hand instead of with EXPECT_THROW because the message, with the name of the
      // actual kind, is compared as well. The line after the call is reached only if nothing was
      // thrown.
      try {
        v.GetObjectValues();
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("JSON::Value::GetObjectValues - Value is not an Object. Actual type: ") + names[kind]);
      }
    }
    if (kind != 1) {
      try {
        v.GetArrayValues();
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("JSON::Value::GetArrayValues - Value is not an Array. Actual type: ") + names[kind]);
      }
    }
  }
}

TEST(JsonValue, ElementsAndMembers) {
  auto a = JSON::MakeArray();
  a->Append(JSON::MakeNumber("1"));
  a->Append(JSON::MakeString("x", true));
  EXPECT_FALSE(a->GetElement(-1));
  EXPECT_FALSE(a->GetElement(2));
  EXPECT_EQ(a->GetElement(1)->GetString(), "x");
  EXPECT_EQ(a->Get(0)->GetString(), "1");
  EXPECT_EQ(a->GetArrayValues().size(), 2u);
  auto o = JSON::MakeObject();
  o->Set("x", a);
  o->Set("y", JSON::MakeNull());
  const auto& members = o->GetObjectValues();
  ASSERT_EQ(members.size(), 2u);
  auto member = members.begin();
  EXPECT_EQ(member->first, "x");
  // Compares pointers: the Object holds the very Array that was given to it, not a copy.
  EXPECT_EQ(member->second, a);
  ++member;
  EXPECT_EQ(member->first, "y");
  EXPECT_EQ(++member, members.end());
  EXPECT_EQ(JSON::GetMember(o, "x"), a);
  EXPECT_FALSE(JSON::GetMember(nullptr, "x"));
  EXPECT_FALSE(JSON::GetMember(a, "x"));
}

TEST(JsonValue, NumberConversions) {
  // Conversion stops at the first character that cannot continue an integer: "2e3" gives 2,
  // "1.50E+02" gives 1 and "-0.5" gives 0. Leading spaces and zeros are accepted, and 007 is read
  // as decimal.
  const std::vector<std::pair<std::string, long long>> cases = {
      {"007", 7}, {"1.9", 1}, {"-0.5", 0}, {"2e3", 2}, {"1.50E+02", 1}, {" 42", 42}, {"-2147483648", -2147483648LL},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(JSON::MakeNumber(text)->GetInt(), expected) << text;
    EXPECT_EQ(JSON::MakeNumber(text)->GetInt64(), expected) << text;
  }
  EXPECT_EQ(JSON::MakeNumber("9223372036854775807")->GetInt64(), 9223372036854775807LL);
  // One above the largest value: 2^31 for GetInt, and 2^63 for GetInt64 on the next line. The
  // texts after that have no digit to start with, which is a different exception.
  EXPECT_THROW(JSON::MakeNumber("2147483648")->GetInt(), std::out_of_range);
  EXPECT_THROW(JSON::MakeNumber("9223372036854775808")->GetInt64(), std::out_of_range);
  EXPECT_THROW(JSON::MakeNumber("x1")->GetInt(), std::invalid_argument);
  EXPECT_THROW(JSON::MakeNumber("")->GetInt64(), std::invalid_argument);
}

TEST(JsonValue, CloneIsDeepAndKeepsKeysAsStored) {
  auto o = JSON::MakeObject();
  o->Set("back\\slash", JSON::MakeString("v", true));
  auto inner = JSON::MakeArray();
  inner->Append(JSON::MakeNumber("1.0"));
  o->Set("inner", inner);
  const auto copy = o->Clone();
  EXPECT_EQ(copy->ToString(), o->ToString());
  EXPECT_TRUE(copy->GetMember("back\\slash"));
  EXPECT_NE(copy->GetMember("inner"), inner);
  // Changing the original after the copy was made shows that the two share no subtree; the copy
  // must still end in [1.0].
  inner->Append(JSON::MakeTrue());
  EXPECT_EQ(copy->ToString(), R"({"back\\slash": "v", "inner": [1.0]})");
  EXPECT_EQ(JSON::MakeNull()->Clone()->ToString(), "null");
  // Without the flag an empty text is a String, and cloning must not turn it into a Null.
  EXPECT_EQ(JSON::MakeString("", false)->Clone()->ToString(), R"("")");
}

TEST(JsonValue, WritingToAStreamAppends) {
  auto a = JSON::MakeArray();
  std::string big(200000, 'x');
  for (int i = 0; i < 5; ++i) {
    a->Append(JSON::MakeString(big, true));
  }
  std::ostringstream out;
  out << "head:";
  a->Write(out);
  EXPECT_EQ(out.str(), "head:" + a->ToString());
  // Each string has two quotes, four separators of two bytes stand between the five, and two
  // brackets enclose them: 5 * 200002 + 8 + 2 = 1000020.
  EXPECT_EQ(a->ToString().size(), 5 * (big.size() + 2) + 4 * 2 + 2);
}

// Builds a chain of `depth` containers, each holding the next one, the
// innermost holding a number.
JSON::ValuePtr Chain(int depth, JSON::ValuePtr* keep = nullptr, int keepAt = -1) {
  JSON::ValuePtr inner = JSON::MakeNumber("1");
  // Works from the innermost container outwards, so level 1 is the root and, being odd, an Object.
  // A depth of 2 gives {"k": [1, "s"]}. The loop keeps the building itself free of recursion.
  for (int level = depth; level > 0; --level) {
    if (level % 2 == 0) {
      auto a = JSON::MakeArray();
      a->Append(inner);
      a->Append(JSON::MakeString("s", true));
      inner = a;
    } else {
      auto o = JSON::MakeObject();
      o->Set("k", inner);
      inner = o;
    }
    // The caller becomes a second owner of the container at this level, and so of everything below
    // it.
    if (level == keepAt && keep != nullptr) {
      *keep = inner;
    }
  }
  return inner;
}

// Follows the first element or the member "k" down to the number and counts the containers on the
// way. Gives -1 when the chain does not end in a Number, so a broken chain cannot pass for a
// shorter one. It loops, so measuring a deep tree needs no deep stack.
int ChainDepth(JSON::ValuePtr value) {
  int depth = 0;
  while (value && (value->IsArray() || value->IsObject())) {
    value = value->IsArray() ? value->GetElement(0) : value->GetMember("k");
    ++depth;
  }
  return value && value->IsNumber() ? depth : -1;
}

TEST(JsonValue, DeepTreesAreReleasedWithoutRecursion) {
  // Far deeper than any stack could hold with one frame per level.
  auto root = Chain(300000);
  EXPECT_EQ(ChainDepth(root), 300000);
  // Drops the last reference, so the whole chain is released at this point. There is nothing to
  // compare: the test passes if the stack holds.
  root.reset();
}

// Counts what is written to it and keeps nothing.
class CountingBuffer : public std::streambuf {
 public:
  std::size_t Count() const { return count_; }

 protected:
  // Reports all bytes as taken; a smaller result would make the stream set its error state and the
  // writer's later output would be lost.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count_ += static_cast<std::size_t>(n);
    return n;
  }
  // The buffer has no put area, so single characters arrive here one by one. not_eof makes the
  // result differ from the end-of-file value, which would mean failure.
  int_type overflow(int_type c) override {
    ++count_;
    return traits_type::not_eof(c);
  }

 private:
  std::size_t count_ = 0;
};

TEST(JsonValue, DeepTreesAreWrittenAndClonedWithoutRecursion) {
  constexpr int kDepth = 300000;
  auto root = Chain(kDepth);
  const std::string compact = root->ToString();
  // Every odd level is {"k": ...}, every even one [..., "s"].
  EXPECT_EQ(compact.size(), kDepth / 2 * std::string(R"({"k": [, "s"]})").size() + 1);
  EXPECT_EQ(compact.substr(0, 14), R"({"k": [{"k": [)");
  CountingBuffer counted;
  std::ostream stream(&counted);
  root->Write(stream);
  EXPECT_EQ(counted.Count(), compact.size());
  // Counted rather than kept: with the indent at its limit of 256 spaces, five lines for each pair
  // of levels come to nearly 200 million bytes.
  CountingBuffer indented;
  std::ostream indentedStream(&indented);
  root->WritePretty(indentedStream, 0);
  EXPECT_GT(indented.Count(), compact.size());
  auto copy = root->Clone();
  EXPECT_EQ(ChainDepth(copy), kDepth);
  EXPECT_NE(copy->GetMember("k"), root->GetMember("k"));
  EXPECT_EQ(copy->ToString(), compact);
}

TEST(JsonValue, IndentStopsGrowingBelowSixtyFourLevels) {
  auto shallow = JSON::MakeArray();
  JSON::ArrayPtr at = shallow;
  // Adds 69 arrays inside the first, 70 in all, so the nesting passes the limit of 64 levels by a
  // few.
  for (int level = 1; level < 70; ++level) {
    auto inner = JSON::MakeArray();
    at->Append(inner);
    at = inner;
  }
  at->Append(JSON::MakeNumber("7"));
  const std::string text = Pretty(*shallow);
  const std::string widest(64 * 4, ' ');
  // The 64th array stands at 63 * 4 = 252 spaces, so the indent still grows up to there. The
  // number in the innermost array would need 280, but it and its closing bracket stay at 256, and
  // no longer run of spaces occurs.
  EXPECT_NE(text.find("\n" + std::string(63 * 4, ' ') + "[\n"), std::string::npos);
  EXPECT_NE(text.find("\n" + widest + "7\n" + widest + "]"), std::string::npos);
  EXPECT_EQ(text.find(widest + " "), std::string::npos);
  EXPECT_EQ(Pretty(*JSON::MakeArray(), 600), "[]");
  auto one = JSON::MakeArray();
  one->Append(JSON::MakeNumber("1"));
  EXPECT_EQ(Pretty(*one, 600), "[\n" + widest + "1\n" + widest + "]");
}

TEST(JsonValue, ReleasingADeepTreeLeavesSharedSubtreesWhole) {
  JSON::ValuePtr kept;
  auto root = Chain(200000, &kept, 150000);
  ASSERT_TRUE(kept);
  // The release must stop at the container that is still owned elsewhere. Levels 150000 to 200000
  // remain, both included, which makes 50001.
  root.reset();
  EXPECT_EQ(ChainDepth(kept), 200000 - 150000 + 1);
  kept.reset();
}

}  // namespace

// A literal keeps a short text in itself and a longer one in a block of its
// own: every length around that border, and texts with zero bytes, keep their
// exact bytes whether made by a factory, read from text or cloned.
TEST(JsonValue, LiteralTextsOfEveryLengthKeepTheirBytes) {
  // Texts of up to 16 bytes are kept inline, so the border lies between lengths 16 and 17.
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      // Puts zero bytes at positions 3, 10, 17 and so on, where code that relied on a terminating
      // zero would cut the text short.
      text += static_cast<char>(i % 7 == 3 ? '\0' : 'a' + static_cast<char>(i % 26));
    }
    const JSON::LiteralPtr made = JSON::MakeString(text, false);
    EXPECT_EQ(made->GetText(), text) << length;
    EXPECT_EQ(made->GetString(), text) << length;
    EXPECT_EQ(made->Clone()->GetString(), text) << length;
    // Two bytes longer than the length under test, so the numbers cross the inline border between
    // lengths 14 and 15.
    const std::string digits = "-" + std::string(length + 1, '7');
    EXPECT_EQ(JSON::MakeNumber(digits)->Clone()->ToString(), digits) << length;
    JSON::Driver driver;
    // The text read here uses plain letters, since a zero byte inside a JSON string would have to
    // be escaped.
    ASSERT_TRUE(driver.Parse("[" + digits + ", \"" + std::string(length, 'q') + "\"]")) << length;
    EXPECT_EQ(driver.GetRoot()->GetElement(0)->GetString(), digits) << length;
    EXPECT_EQ(driver.GetRoot()->GetElement(1)->GetString(), std::string(length, 'q')) << length;
  }
}
