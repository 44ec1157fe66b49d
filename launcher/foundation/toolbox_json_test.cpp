/*
 * Parses small JSON texts and checks that typed reads accept their own kind, refuse others and
 * leave the out value alone on refusal. The variables carry over from one read to the next, so the
 * order of the checks matters.
 */
#include "launcher/foundation/toolbox_json.h"

#include <gtest/gtest.h>

#include "launcher/foundation/json_driver.h"

namespace {

JSON::ValuePtr Parsed(const std::string& text) {
  JSON::Driver driver;
  // Not fatal: a failed parse is reported, and the root is returned all the same.
  EXPECT_TRUE(driver.Parse(text)) << text;
  return driver.GetRoot();
}

TEST(ToolBoxJson, TypedMemberReads) {
  const JSON::ValuePtr object =
      Parsed(R"({"n":42,"big":99999999999,"s":"text","t":true,"f":false,"z":null,"o":{"a":1}})");
  int number = -7;
  EXPECT_TRUE(ToolBox::GetJSONValue(object, "n", number));
  EXPECT_EQ(number, 42);
  EXPECT_FALSE(ToolBox::GetJSONValue(object, "big", number));
  EXPECT_FALSE(ToolBox::GetJSONValue(object, "s", number));
  // Still 42 from the first read, as neither refused member wrote to it.
  EXPECT_EQ(number, 42);

  std::string text = "unchanged";
  EXPECT_FALSE(ToolBox::GetJSONValue(object, "n", text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_TRUE(ToolBox::GetJSONValue(object, "s", text));
  EXPECT_EQ(text, "text");

  bool flag = false;
  EXPECT_TRUE(ToolBox::GetJSONValue(object, "t", flag));
  EXPECT_TRUE(flag);
  // flag is true by now, so this read has to write false over it.
  EXPECT_TRUE(ToolBox::GetJSONValue(object, "f", flag));
  EXPECT_FALSE(flag);
  EXPECT_FALSE(ToolBox::GetJSONValue(object, "z", flag));

  JSON::ValuePtr member;
  EXPECT_TRUE(ToolBox::GetJSONValue(object, "z", member));
  EXPECT_TRUE(member->IsNull());
  EXPECT_TRUE(ToolBox::GetJSONValue(object, "o", member));
  EXPECT_EQ(ToolBox::ToString(member), member->ToString());
  EXPECT_NE(ToolBox::ToString(member).find("\"a\""), std::string::npos);
  EXPECT_FALSE(ToolBox::GetJSONValue(object, "missing", member));
  EXPECT_FALSE(ToolBox::GetJSONValue(JSON::ValuePtr(), "n", number));
  // A key is not taken as an array index.
  EXPECT_FALSE(ToolBox::GetJSONValue(Parsed("[1]"), "0", member));
  EXPECT_EQ(ToolBox::ToString(JSON::ValuePtr()), "nullptr");
}

}  // namespace
