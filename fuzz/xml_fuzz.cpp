// Feeds arbitrary bytes to the XML reader. Every input must either fail with
// a reading error or give a tree that the writer writes as text which reads
// back as the same tree; cloning must give the same text again, and so must
// the tree read with the File elements of CD elements kept in runs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "launcher/foundation/xml_reader.h"
#include "launcher/foundation/xml_writer.h"

namespace {

std::vector<XML::Attribute> Sorted(std::vector<XML::Attribute> attributes) {
  std::sort(attributes.begin(), attributes.end());
  return attributes;
}

bool HasRepeatedName(const std::vector<XML::Attribute>& sorted) {
  return std::adjacent_find(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
           return a.first == b.first;
         }) != sorted.end();
}

// The writer indents the close of a comment that holds a line end, so such a
// comment reads back with blanks added at its end.
bool SameComment(const std::string& original, const std::string& reread) {
  if (original.find_first_of("\r\n") == std::string::npos) {
    return original == reread;
  }
  return reread.compare(0, original.size(), original) == 0 &&
         reread.find_first_not_of(' ', original.size()) == std::string::npos;
}

// A child as the comparison sees it. Adjacent text nodes are one item: a
// declaration or instruction inside an element splits the text around it,
// and the written text (where they are gone) reads back as one node.
struct Item {
  XML::NodeType type;
  std::string text;
  XML::ElementPtr element;
};

std::vector<Item> Items(const XML::Element& element) {
  std::vector<Item> items;
  for (const auto& child : element.GetChildren()) {
    const auto type = child->GetType();
    if (type == XML::NodeType::Text && !items.empty() && items.back().type == type) {
      items.back().text += child->GetName();
      continue;
    }
    items.push_back({type, child->GetName(),
                     type == XML::NodeType::Element ? std::static_pointer_cast<XML::Element>(child)
                                                    : nullptr});
  }
  return items;
}

// Compares two trees without recursion; attributes are compared as sets,
// since the writer sorts them. Reports whether an attribute name repeats.
bool SameTree(const XML::ElementPtr& left, const XML::ElementPtr& right, bool& repeatedNames) {
  std::vector<std::pair<XML::ElementPtr, XML::ElementPtr>> pending{{left, right}};
  while (!pending.empty()) {
    auto [a, b] = std::move(pending.back());
    pending.pop_back();
    const auto attributes = Sorted(a->GetAttributes());
    repeatedNames = repeatedNames || HasRepeatedName(attributes);
    if (a->GetName() != b->GetName() || attributes != Sorted(b->GetAttributes())) {
      return false;
    }
    const auto itemsA = Items(*a);
    const auto itemsB = Items(*b);
    if (itemsA.size() != itemsB.size()) {
      return false;
    }
    for (std::size_t i = 0; i < itemsA.size(); ++i) {
      const auto& x = itemsA[i];
      const auto& y = itemsB[i];
      if (x.type != y.type) {
        return false;
      }
      if (x.type == XML::NodeType::Element) {
        pending.emplace_back(x.element, y.element);
      } else if (x.type == XML::NodeType::Comment ? !SameComment(x.text, y.text) : x.text != y.text) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::unique_ptr<XML::Document> document;
  try {
    document = XML::Reader(in).Parse();
  } catch (const XML::Exception&) {
    return 0;
  } catch (const std::range_error&) {
    return 0;
  }
  if (!document->root) {
    return 0;
  }

  XML::Writer writer;
  const std::string text = writer.ToString(*document->root, true);
  std::istringstream written(text);
  // A reading error here escapes and is reported as a crash: our own output
  // must always read back.
  const auto reread = XML::Reader(written).Parse();
  bool repeatedNames = false;
  if (!reread->root || !SameTree(document->root, reread->root, repeatedNames)) {
    std::abort();
  }

  // A clone holds each attribute name once; without repeated names it writes
  // exactly as the original does.
  const auto clone = document->root->Clone();
  const std::string cloneText = writer.ToString(static_cast<const XML::Element&>(*clone), true);
  if (!repeatedNames && cloneText != text) {
    std::abort();
  }

  // The same input read with runs: a reading error here escapes, as the input
  // read without them.
  XML::Reader runReader{std::string(reinterpret_cast<const char*>(data), size)};
  runReader.KeepInRuns("CD", "File");
  const auto runs = runReader.Parse();
  if (!runs->root || writer.ToString(*runs->root, true) != text ||
      runs->root->ChildElementCount() != document->root->ChildElementCount()) {
    std::abort();
  }
  const auto runsClone = runs->root->Clone();
  if (!repeatedNames && writer.ToString(static_cast<const XML::Element&>(*runsClone), true) != text) {
    std::abort();
  }
  return 0;
}
