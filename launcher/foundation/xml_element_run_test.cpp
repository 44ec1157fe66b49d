/*
 * Checks that reading a list of elements as runs is invisible in the result. Each table case is
 * read twice, with and without runs, and both trees must give the same text and the same child
 * count, as must a clone of the run form. The expected number of runs shows that the compact form
 * was really used, so equal text alone cannot pass a case. A second test reads single values
 * straight from a run.
 */
#include "launcher/foundation/xml_element_run.h"

#include <gtest/gtest.h>

#include <string>

#include "launcher/foundation/xml_reader.h"
#include "launcher/foundation/xml_writer.h"

namespace {

// The reader takes its text by value, so the caller's string is copied and can be parsed again
// with the other setting.
XML::ElementPtr Parse(const std::string& text, bool runs) {
  XML::Reader reader{std::string(text)};
  if (runs) reader.KeepInRuns("CD", "File");
  return reader.Parse()->root;
}

// Counts runs at any depth. A run has no children of its own, so the recursion goes down through
// plain elements, and the type check makes the cast valid.
std::size_t RunsBelow(const XML::Element& element) {
  std::size_t runs = 0;
  for (const XML::NodePtr& child : element.GetChildrenView()) {
    if (child->GetType() == XML::NodeType::ElementRun) ++runs;
    if (child->GetType() == XML::NodeType::Element) runs += RunsBelow(static_cast<const XML::Element&>(*child));
  }
  return runs;
}

// What the run form of a tree must keep: the written text (a manifest's
// signature is computed over it) and the number of child elements.
TEST(XmlElementRun, ATreeReadWithRunsWritesTheSameText) {
  // This is 716800 bytes, and the third File of the last case holds twice that, so values of very
  // different sizes share one run.
  const std::string big(700 * 1024, 'x');
  const struct {
    const char* name;
    std::string text;
    // Anything that is not a matching File ends a run. In the case with a comment and text
    // between, the Files h=1, h=2 and h=3 with h=4 form three runs.
    std::size_t runs;
  } cases[] = {
      {"files", "<M><CD><File hash=\"1\" path=\"/a\"/><File hash=\"2\" path=\"/b\"/></CD></M>", 1},
      {"only runs in a CD keep it open", "<CD><File a=\"1\"/></CD>", 1},
      {"other attribute order starts a run",
       "<CD><File hash=\"1\" path=\"/a\"/><File path=\"/b\" hash=\"2\"/><File path=\"/c\" hash=\"3\"/></CD>", 2},
      {"a name held twice", "<CD><File hash=\"1\" hash=\"0\" path=\"/a\"/><File hash=\"2\" hash=\"9\" path=\"/b\"/></CD>",
       1},
      {"comments and text between",
       "<CD><File h=\"1\"/><!-- c --><File h=\"2\"/>text<File h=\"3\"/><File h=\"4\"/></CD>", 3},
      {"open and close form stays an element", "<CD><File h=\"1\"/><File h=\"2\"></File><File h=\"3\"/></CD>", 2},
      {"a child keeps an element", "<CD><File h=\"1\"><x/></File><File h=\"2\"/></CD>", 1},
      {"other names and parents are elements", "<M><File h=\"1\"/><CD><Other h=\"1\"/><CD><File/></CD></CD></M>", 1},
      {"references and markup bytes",
       "<CD><File v=\"&amp;&lt;&gt;&quot;&apos;&#x2F;&#233;\"/><File v='\"single\"'/><File v=\"\"/></CD>", 1},
      {"no attributes", "<CD><File/><File/></CD>", 1},
      {"values past one block",
       "<CD><File p=\"" + big + "\"/><File p=\"" + big + "\"/><File p=\"" + big + big + "\"/><File p=\"/a\"/></CD>",
       1},
  };
  for (const auto& c : cases) {
    const XML::ElementPtr plain = Parse(c.text, false);
    const XML::ElementPtr runs = Parse(c.text, true);
    XML::Writer writer;
    const std::string expected = writer.ToString(*plain, true);
    EXPECT_EQ(writer.ToString(*runs, true), expected) << c.name;
    EXPECT_EQ(RunsBelow(*runs), c.runs) << c.name;
    // Without KeepInRuns the run name stays empty, and the reader then builds a node for each
    // element.
    EXPECT_EQ(RunsBelow(*plain), 0u) << c.name;
    EXPECT_EQ(runs->ChildElementCount(), plain->ChildElementCount()) << c.name;
    const XML::NodePtr copy = runs->Clone();
    EXPECT_EQ(writer.ToString(static_cast<const XML::Element&>(*copy), true), expected) << c.name;
  }
}

TEST(XmlElementRun, ValuesByPlaceAndName) {
  const XML::ElementPtr cd = Parse("<CD><File hash=\"h1\" path=\"/a\"/><File hash=\"\" path=\"/b\"/>"
                                   "<File hash=\"h3\" path=\"/c\"/></CD>",
                                   true);
  ASSERT_EQ(cd->GetChildrenView().size(), 1u);
  const auto& run = static_cast<const XML::ElementRun&>(*cd->GetChildrenView()[0]);
  EXPECT_EQ(run.GetName(), "File");
  ASSERT_EQ(run.Size(), 3u);
  EXPECT_EQ(cd->ChildElementCount(), 3u);
  // The two views differ on purpose here: the count includes the three elements inside the run,
  // while the list of element nodes has nothing to offer for them.
  EXPECT_TRUE(cd->GetChildElements().empty());
  const std::size_t path = run.AttributeIndex("path");
  const std::size_t hash = run.AttributeIndex("hash");
  EXPECT_EQ(run.AttributeIndex("size"), std::string_view::npos);
  EXPECT_EQ(run.Value(0, hash), "h1");
  EXPECT_EQ(run.Value(1, hash), "");
  // The hash before this path is empty, so the path starts at offset 0 of its element.
  EXPECT_EQ(run.Value(1, path), "/b");
  EXPECT_EQ(run.Value(2, path), "/c");
  // The valid places are 0 to 2, so 3 is the first one past the end.
  EXPECT_THROW(run.Value(3, path), std::out_of_range);
  EXPECT_THROW(XML::ElementRun::Create("File", {"a"})->Append({"1", "2"}), std::invalid_argument);
}

}  // namespace
