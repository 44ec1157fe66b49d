// Feeds arbitrary bytes to the XML reader. Every input must either fail with
// a reading error or give a tree that the writer writes as text which reads
// back as the same tree; cloning must give the same text again.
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
    const auto childrenA = a->GetChildren();
    const auto childrenB = b->GetChildren();
    if (childrenA.size() != childrenB.size()) {
      return false;
    }
    for (std::size_t i = 0; i < childrenA.size(); ++i) {
      const auto type = childrenA[i]->GetType();
      if (type != childrenB[i]->GetType()) {
        return false;
      }
      switch (type) {
        case XML::NodeType::Element:
          pending.emplace_back(std::static_pointer_cast<XML::Element>(childrenA[i]),
                               std::static_pointer_cast<XML::Element>(childrenB[i]));
          break;
        case XML::NodeType::Comment:
          if (!SameComment(childrenA[i]->GetName(), childrenB[i]->GetName())) {
            return false;
          }
          break;
        case XML::NodeType::Text:
          if (childrenA[i]->GetName() != childrenB[i]->GetName()) {
            return false;
          }
          break;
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
  return 0;
}
