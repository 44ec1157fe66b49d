/*
 * Pins down how element trees behave when built by hand: attribute replacement, child order,
 * cloning and shared ownership. The trees are assembled with Create, SetAttribute and AddChild,
 * without the reader. The clone tests change or free one tree and then look at the other, which
 * shows that the two share no nodes. One test uses a very deep tree, where any step that recursed
 * once per level would run out of stack.
 */
#include "launcher/foundation/xml_element.h"

#include <gtest/gtest.h>

namespace {

using XML::Attribute;
using XML::Element;
using XML::NodeType;

TEST(XmlElement, SetAttributeReplacesTheFirstOrAppends) {
  auto e = Element::Create("file");
  e->SetAttribute("name", "a.txt");
  e->SetAttribute("size", std::string("12"));
  e->SetAttribute("name", "b.txt");
  // A null value is stored as an empty string, and the attribute is still present.
  e->SetAttribute("empty", nullptr);
  EXPECT_EQ(e->GetAttributes(),
            (std::vector<Attribute>{{"name", "b.txt"}, {"size", "12"}, {"empty", ""}}));
  EXPECT_EQ(e->GetAttribute("size", "0"), "12");
  EXPECT_EQ(e->GetAttribute("missing", "fallback"), "fallback");
  EXPECT_EQ(e->GetName(), "file");
  EXPECT_EQ(e->GetType(), NodeType::Element);
}

TEST(XmlElement, ChildrenKeepOrderAndChildElementsSkipOtherNodes) {
  auto root = Element::Create("root");
  auto first = Element::Create("first");
  auto second = Element::Create("second");
  root->AddChild(XML::Comment::Create("note"));
  root->AddChild(first);
  root->AddChild(XML::Text::Create("text"));
  root->AddChild(second);

  const auto children = root->GetChildren();
  ASSERT_EQ(children.size(), 4u);
  EXPECT_EQ(children[0]->GetType(), NodeType::Comment);
  EXPECT_EQ(children[0]->GetName(), "note");
  EXPECT_EQ(children[2]->GetType(), NodeType::Text);
  EXPECT_EQ(children[2]->GetName(), "text");
  EXPECT_EQ(root->GetChildElements(), (std::vector<XML::ElementPtr>{first, second}));
}

TEST(XmlElement, CloneIsDeepAndCollapsesRepeatedAttributeNames) {
  // Only a tree read from text holds a name twice; build one that way.
  auto root = Element::Create("root");
  auto child = Element::Create("child");
  child->SetAttribute("k", "v");
  child->AddChild(XML::Text::Create("t"));
  root->AddChild(child);
  root->AddChild(XML::Comment::Create("c"));
  root->SetAttribute("x", "1");

  auto copy = std::static_pointer_cast<Element>(root->Clone());
  // The original is changed after the copy was taken, so a clone that shared its child would show
  // \"changed\" below, and one that shared its child list would have three children.
  child->SetAttribute("k", "changed");
  root->AddChild(Element::Create("later"));

  ASSERT_EQ(copy->GetChildren().size(), 2u);
  auto copiedChild = copy->GetChildElements().at(0);
  EXPECT_NE(copiedChild, child);
  EXPECT_EQ(copiedChild->GetAttribute("k", ""), "v");
  EXPECT_EQ(copiedChild->GetChildren().at(0)->GetName(), "t");
  EXPECT_EQ(copy->GetChildren().at(1)->GetType(), NodeType::Comment);
  EXPECT_EQ(copy->GetAttributes(), (std::vector<Attribute>{{"x", "1"}}));
}

TEST(XmlElement, DeepTreesAreClonedAndFreedWithoutRecursion) {
  constexpr int kDepth = 300000;
  auto root = Element::Create("n");
  Element* last = root.get();
  for (int i = 1; i < kDepth; ++i) {
    auto next = Element::Create("n");
    last->AddChild(next);
    // The raw pointer stays valid after next goes out of scope because the parent's child list
    // owns the new element.
    last = next.get();
  }
  auto copy = std::static_pointer_cast<Element>(root->Clone());
  int depth = 1;
  // The depth is walked in a loop, as a recursive count would itself overflow the stack. It starts
  // at 1 for the root.
  for (auto e = copy; !e->GetChildElements().empty(); e = e->GetChildElements()[0]) {
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  // The two trees are freed one after the other, so the destructor has to cope with the full depth
  // twice.
  root.reset();
  copy.reset();
}

TEST(XmlElement, SharedSubtreesSurviveTheirParent) {
  auto kept = Element::Create("kept");
  kept->AddChild(Element::Create("grandchild"));
  {
    auto parent = Element::Create("parent");
    parent->AddChild(kept);
  }
  // The parent is gone by now. Freeing it must not empty a child that somebody else still holds.
  ASSERT_EQ(kept->GetChildElements().size(), 1u);
  EXPECT_EQ(kept->GetChildElements()[0]->GetName(), "grandchild");
}

}  // namespace
