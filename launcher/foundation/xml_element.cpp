#include "launcher/foundation/xml_element.h"

#include <utility>

#include "launcher/foundation/xml_element_run.h"

namespace XML {

ElementPtr Element::Create(std::string name) {
  return std::make_shared<Element>(std::move(name));
}

Element::~Element() {
  // Children whose last owner is this tree are emptied here, one level at a
  // time, before they are released; their own destructors then find nothing
  // left to free.
  std::vector<NodePtr> pending = std::move(m_children);
  while (!pending.empty()) {
    NodePtr node = std::move(pending.back());
    pending.pop_back();
    if (node->GetType() == NodeType::Element && node.use_count() == 1) {
      auto& children = static_cast<Element&>(*node).m_children;
      for (auto& child : children) {
        pending.push_back(std::move(child));
      }
      children.clear();
    }
  }
}

NodePtr Element::Clone() const {
  // Copies the subtree with an explicit work list instead of recursion, for
  // the same reason as the destructor.
  auto copyShallow = [](const Element& source) {
    auto copy = Element::Create(source.m_text);
    for (const auto& [name, value] : source.m_attributes) {
      copy->SetAttribute(name, value);
    }
    return copy;
  };
  ElementPtr top = copyShallow(*this);
  std::vector<std::pair<const Element*, Element*>> pending{{this, top.get()}};
  while (!pending.empty()) {
    auto [source, copy] = pending.back();
    pending.pop_back();
    copy->m_children.reserve(source->m_children.size());
    for (const auto& child : source->m_children) {
      if (child->GetType() == NodeType::Element) {
        const auto& sourceChild = static_cast<const Element&>(*child);
        ElementPtr copyChild = copyShallow(sourceChild);
        pending.emplace_back(&sourceChild, copyChild.get());
        copy->m_children.push_back(std::move(copyChild));
      } else {
        copy->m_children.push_back(child->Clone());
      }
    }
  }
  return top;
}

void Element::SetAttribute(const std::string& name, const std::string& value) {
  for (auto& attribute : m_attributes) {
    if (attribute.first == name) {
      attribute.second = value;
      return;
    }
  }
  m_attributes.emplace_back(name, value);
}

void Element::SetAttribute(const std::string& name, const char* value) {
  // A null pointer is taken as the empty text rather than read.
  SetAttribute(name, value != nullptr ? std::string(value) : std::string());
}

const std::string* Element::FindAttribute(const std::string& name) const {
  for (const auto& attribute : m_attributes) {
    if (attribute.first == name) {
      return &attribute.second;
    }
  }
  return nullptr;
}

std::string Element::GetAttribute(const std::string& name, const std::string& defaultValue) const {
  const std::string* value = FindAttribute(name);
  return value != nullptr ? *value : defaultValue;
}

std::vector<ElementPtr> Element::GetChildElements() const {
  std::vector<ElementPtr> elements;
  for (const auto& child : m_children) {
    if (child->GetType() == NodeType::Element) {
      elements.push_back(std::static_pointer_cast<Element>(child));
    }
  }
  return elements;
}

std::size_t Element::ChildElementCount() const {
  std::size_t count = 0;
  for (const auto& child : m_children) {
    if (child->GetType() == NodeType::Element) {
      ++count;
    } else if (child->GetType() == NodeType::ElementRun) {
      count += static_cast<const ElementRun&>(*child).Size();
    }
  }
  return count;
}

std::shared_ptr<Comment> Comment::Create(std::string content) {
  return std::make_shared<Comment>(std::move(content));
}

NodePtr Comment::Clone() const {
  return Create(m_text);
}

std::shared_ptr<Text> Text::Create(std::string content) {
  return std::make_shared<Text>(std::move(content));
}

NodePtr Text::Clone() const {
  return Create(m_text);
}

}  // namespace XML
