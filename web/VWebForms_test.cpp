/*
 * Tests the form builders by the HTML they produce: which option a menu selects, what the size and
 * log menus list, the exact markup of check boxes and fields, and that stored text is escaped so
 * it can neither leave an attribute nor act as a substitution code.
 */
#include "web/VWebForms.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace {

// The value of the option marked SELECTED, or "" when none is.
std::string SelectedValue(const std::string& html) {
  // Two SELECTED marks count as none, so a menu that selects two options fails the same way as one
  // that selects none.
  const std::size_t mark = html.find(" SELECTED");
  if (mark == std::string::npos || html.find(" SELECTED", mark + 1) != std::string::npos) {
    return "";
  }
  // The option's VALUE attribute comes before its mark; 7 is the length of the text VALUE=" that
  // precedes the value.
  const std::size_t open = html.rfind("VALUE=\"", mark);
  return html.substr(open + 7, html.find('"', open + 7) - open - 7);
}

TEST(VWebFormsTest, MenuSelectsTheFirstValueAtLeastTheCurrentOrTheLast) {
  constexpr std::array<std::int32_t, 8> channels = {0, 5, 10, 25, 50, 100, 250, 500};
  struct Case {
    std::int32_t current;
    const char* selected;
  } const cases[] = {{30, "50"}, {600, "500"}, {0, "0"}, {-4, "0"}, {500, "500"}, {6, "10"}};
  for (const Case& c : cases) {
    EXPECT_EQ(SelectedValue(FormHTMLMenu("Channels", channels, {}, c.current).bytes()), c.selected)
        << c.current;
  }
}

// Saving an account page sends back what its size menu selected: a stored size, the limit of
// a new account (1 GB) included, must come back unchanged.
TEST(VWebFormsTest, SizeMenuKeepsTheStoredSize) {
  struct Case {
    std::int32_t stored;
    const char* selected;
    const char* shown;
  } const cases[] = {{-1, "-1", "SELECTED>\r\nUnlimited"},
                     {1073741824, "1073741824", "SELECTED>\r\n&#32;&#32;1&#32;Gbyte"},
                     {5000, "5000", "SELECTED>\r\n5000&#32;bytes"},
                     {2147483647, "2147483647", "SELECTED>\r\n2147483647&#32;bytes"}};
  for (const Case& c : cases) {
    const std::string html = FormHTMLSizeMenu("MaxAccountSize", c.stored).bytes();
    EXPECT_EQ(SelectedValue(html), c.selected) << c.stored;
    EXPECT_NE(html.find(c.shown), std::string::npos) << html;
  }
}

TEST(VWebFormsTest, LogMenuHasSixLevelsNamed) {
  const std::string html = FormLogMenu(3).bytes();
  EXPECT_EQ(SelectedValue(html), "3");
  std::size_t options = 0;
  for (std::size_t at = html.find("<OPTION"); at != std::string::npos;
       at = html.find("<OPTION", at + 1)) {
    ++options;
  }
  EXPECT_EQ(options, 6u);
  // Level 3 is named Problems, and the menu must begin by naming itself Log, the default name.
  EXPECT_NE(html.find("SELECTED>\r\nProblems"), std::string::npos) << html;
  EXPECT_EQ(html.rfind("<SELECT NAME=\"Log\">\r\n", 0), 0u);
}

TEST(VWebFormsTest, CheckBoxesAndFields) {
  EXPECT_EQ(FormHTMLCheckBox("UseRBL", 1, true).bytes(),
            "<INPUT TYPE=\"checkbox\" NAME=\"UseRBL\" VALUE=\"1\" CHECKED=\"true\">");
  EXPECT_EQ(FormHTMLRadioButton("R", 0, false).bytes(),
            "<INPUT TYPE=\"radio\" NAME=\"R\" VALUE=\"0\">");
  EXPECT_EQ(FormHTMLStringField("DomainName", "a.example", false, 30, 254).bytes(),
            "<INPUT TYPE=\"text\" NAME=\"DomainName\" VALUE=\"a.example\" SIZE=\"30\" "
            "MAXLENGTH=\"254\">");
}

// A stored value can hold anything: it must neither end the attribute, start markup, nor be
// read as a code by a later substitution.
TEST(VWebFormsTest, HostileValuesAreEscaped) {
  const std::string html =
      FormHTMLStringField("F", "\"><script>alert('^0')</script>&", false, 20, 99).bytes();
  const std::size_t begin = html.find("VALUE=\"") + 7;
  const std::string value = html.substr(begin, html.find('"', begin) - begin);
  EXPECT_EQ(value, "&quot;&gt;&lt;script&gt;alert(&#39;&#94;0&#39;)&lt;/script&gt;&amp;");
  VTemplate page("<P>^M ^F</P>");
  // Substituting the escaped text ^F for ^M yields &#94;F, which the later ^F substitution leaves
  // alone, so only the page's own code is filled.
  page.substituteStringWithHTMLEscapes("^F", 'M');
  page.substituteText("FILLED", 'F');
  EXPECT_EQ(page.bytes(), "<P>&#94;F FILLED</P>");
  EXPECT_EQ(FormHTMLStringField("Password", "secret", true, 20, 99).bytes().find("secret"),
            std::string::npos);
}

}  // namespace
