/*
 * Checks the writer against a table of small trees, each with the exact text expected for it.
 * Three tests share the table: ToString must return the expected bytes, Write must put out what
 * ToString returns with the declaration, and the xmllint tool must accept the written files.
 * EscapeText has a test of its own.
 */
#include "launcher/foundation/xml_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using XML::Attribute;
using XML::NodePtr;

// Builds an element in one expression, so that a nested call reads like the tree it makes;
// children keep the order in which they are listed.
XML::ElementPtr E(const std::string& name, const std::vector<Attribute>& attributes = {},
                  const std::vector<NodePtr>& children = {}) {
  auto e = XML::Element::Create(name);
  for (const auto& [key, value] : attributes) {
    e->SetAttribute(key, value);
  }
  for (const auto& child : children) {
    e->AddChild(child);
  }
  return e;
}

NodePtr T(const std::string& text) {
  return XML::Text::Create(text);
}

NodePtr C(const std::string& text) {
  return XML::Comment::Create(text);
}

const std::string kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// One row of the table; `what` is printed when its check fails.
struct WriteCase {
  const char* what;
  XML::ElementPtr tree;
  bool withDeclaration;
  std::string expected;
};

// Builds new trees on each call. The rows pair layouts that differ in one point, such as blank
// text against real text, or text before a comment against a comment alone.
std::vector<WriteCase> WriteCases() {
  return {
      {"empty element with declaration", E("a"), true, kDeclaration + "\n<a/>"},
      {"empty element alone", E("a"), false, "<a/>"},
      {"attributes sorted by their written form",
       E("e", {{"b", "1"}, {"a", "2"}, {"id2", "3"}, {"id", "4"}}), false,
       R"(<e a="2" b="1" id2="3" id="4"/>)"},
      {"text sticks to its tags", E("a", {}, {E("b", {}, {T("hi")})}), false,
       "<a>\n  <b>hi</b>\n</a>"},
      {"blank text only keeps both tags", E("r", {}, {E("a", {}, {T("  \t\r\n")})}), false,
       "<r>\n  <a>\n  </a>\n</r>"},
      {"empty text writes nothing", E("a", {}, {T("")}), false, "<a>\n</a>"},
      {"escapes in text and attributes, none in comments",
       E("a", {{"q", "\"'<>&"}}, {T("x<y&z"), C("<c>&")}), false,
       R"(<a q="&quot;&apos;&lt;&gt;&amp;">x&lt;y&amp;z<!--<c>&-->)" "\n</a>"},
      {"control and high bytes unchanged", E("a", {{"v", "\x01\xc3\xa9"}}, {T("\x02\xff")}), false,
       "<a v=\"\x01\xc3\xa9\">\x02\xff</a>"},
      {"mixed content", E("a", {}, {T("hi"), E("b"), T("there")}), false,
       "<a>hi<b/>there</a>"},
      {"text after an element", E("a", {}, {E("b"), T("x")}), false, "<a>\n  <b/>x</a>"},
      {"end tag after read-back text", E("a", {}, {E("b", {}, {T("\n  hi\n")})}), false,
       "<a>\n  <b>\n  hi\n</b>\n</a>"},
      {"comment with a line end is indented before its close",
       E("r", {}, {E("a", {}, {C("x\ny")})}), false,
       "<r>\n  <a>\n    <!--x\ny    -->\n  </a>\n</r>"},
      {"comment after text", E("a", {}, {T("x"), C("c")}), false, "<a>x<!--c-->\n</a>"},
      {"nested levels with declaration",
       E("m", {{"v", "1"}}, {C(" files "), E("d", {{"n", "x"}}, {E("f", {{"h", "00"}})})}), true,
       kDeclaration + "\n<m v=\"1\">\n  <!-- files -->\n  <d n=\"x\">\n    <f h=\"00\"/>\n  </d>\n</m>"},
  };
}

TEST(XmlWriter, WritesExactBytes) {
  // One writer serves all rows on purpose of the check: a level or last node type left over from
  // one tree would spoil the text of the next.
  XML::Writer writer;
  for (const auto& c : WriteCases()) {
    EXPECT_EQ(writer.ToString(*c.tree, c.withDeclaration), c.expected) << c.what;
  }
}

TEST(XmlWriter, StreamGetsTheTextWithDeclaration) {
  XML::Writer writer;
  for (const auto& c : WriteCases()) {
    std::ostringstream out;
    writer.Write(out, *c.tree);
    // The row's own withDeclaration and expected text play no part here, since Write has no form
    // without the declaration.
    EXPECT_EQ(out.str(), writer.ToString(*c.tree, true)) << c.what;
  }
}

TEST(XmlWriter, EscapeText) {
  EXPECT_EQ(XML::EscapeText("a\"b&c'd<e>f"), "a&quot;b&amp;c&apos;d&lt;e&gt;f");
  // The length 3 is given because the literal starts with a NUL; without it both strings would be
  // empty and the check would prove nothing.
  EXPECT_EQ(XML::EscapeText(std::string("\0\t\x80", 3)), std::string("\0\t\x80", 3));
}

TEST(XmlWriter, IndependentParserAcceptsOutput) {
  const auto folder = std::filesystem::temp_directory_path() / "xml_writer_xmllint";
  std::filesystem::create_directories(folder);
  XML::Writer writer;
  int index = 0;
  for (const auto& c : WriteCases()) {
    if (c.expected.find('\x01') != std::string::npos) {
      continue;  // control bytes are written as they are, and XML 1.0 has no form for them
    }
    const auto file = folder / ("doc" + std::to_string(index++) + ".xml");
    {
      // The inner block closes the stream, and so flushes the file, before xmllint reads it.
      std::ofstream out(file, std::ios::binary);
      writer.Write(out, *c.tree);
    }
    // The single quotes keep a temporary path with spaces together as one argument.
    const std::string command = "xmllint --noout '" + file.string() + "'";
    // The shell also returns a non-zero status when it cannot find xmllint, so this test fails on
    // a machine without the tool.
    EXPECT_EQ(std::system(command.c_str()), 0) << c.what;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
