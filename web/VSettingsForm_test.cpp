/*
 * Checks ReadFormFields and FillFormFields against a five-row table, with a stream that answers
 * parameters from a query string. One check submits queries to a dictionary preloaded with marker
 * texts and compares what each key holds afterwards. The other fills a page that has one code per
 * row and searches the generated HTML.
 */
#include "web/VSettingsForm.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "web/VHTTPRequest.h"
#include "web/VWebStream.h"

namespace {

// Takes every parameter from the query text through QueryField; it never loads a page, and
// setContinue does nothing.
class VQueryStream : public VWebStream {
 public:
  explicit VQueryStream(std::string query) : query_(std::move(query)) {}
  void setContinue() override {}
  std::optional<std::string> getParameterText(std::size_t size, std::string_view key,
                                              int index) const override {
    return QueryField(query_, key, index, size);
  }
  std::optional<VTemplate> loadWebFile(std::string_view, std::optional<std::string_view>,
                                       std::optional<std::string_view>) override {
    return std::nullopt;
  }

 private:
  std::string query_;
};

constexpr std::array<VFormChoice, 3> kChoices = {
    {{60, "1 minute"}, {300, "5 minutes"}, {3600, "1 hour"}}};

// Wait is a menu limited to 0..3600 whose unlisted entries end in " seconds", Relay is an inverse
// box and Host is a text of at most 10 characters.
const std::array<VFormField, 5> kFields = {{
    {"Wait", 'W', VFormFieldKind::kMenu, 0, 3600, kChoices, 20, 0, " seconds"},
    {"Size", 'S', VFormFieldKind::kSizeMenu},
    {"Relay", 'R', VFormFieldKind::kInverseBox},
    {"Check", 'C', VFormFieldKind::kCheckBox},
    {"Host", 'H', VFormFieldKind::kText, 0, 10},
}};

// Reads up to 1000 characters; an absent key gives the empty text.
std::string Text(const VSettings& settings, const char* key) {
  std::string text;
  (void)settings.getString(text, 1000, key);
  return text;
}

TEST(VSettingsFormTest, SubmittedFieldsGoIntoTheDictionary) {
  // Log is not a row, so "Log=2" does not count as the whole form and the boxes keep "keep". 3601
  // is above the Wait maximum of 3600 and fails. In the first case Relay is absent from the whole
  // form, so the inverse box stores YES.
  struct Case {
    const char* query;
    bool accepted;
    const char* wait;  // the stored texts afterwards
    const char* relay;
    const char* check;
    const char* host;
  } const cases[] = {
      {"Wait=300&Size=-1&Check=1&Host=mx.example", true, "300", "YES", "YES", "mx.example"},
      // A box that reads "do not ..." stores the opposite of its mark.
      {"Wait=60&Relay=1", true, "60", "NO", "NO", "old"},
      // A form that names one field alone leaves the boxes as they were.
      {"Log=2", true, "900", "keep", "keep", "old"},
      {"Wait=3601", false, "900", "keep", "keep", "old"},
      {"Wait=%3Cscript%3E", false, "900", "keep", "keep", "old"},
      {"Host=a-very-long-host-name", true, "900", "YES", "NO", "a-very-lon"},
  };
  // Each case starts from fresh marker values, so a key left untouched shows as 900, "keep" or
  // "old".
  for (const Case& c : cases) {
    VSettings settings;
    settings.addString("900", "Wait");
    settings.addString("keep", "Relay");
    settings.addString("keep", "Check");
    settings.addString("old", "Host");
    const VQueryStream form(c.query);
    EXPECT_EQ(ReadFormFields(form, kFields, settings), c.accepted) << c.query;
    if (!c.accepted) {
      continue;  // the caller applies nothing
    }
    EXPECT_EQ(Text(settings, "Wait"), c.wait) << c.query;
    EXPECT_EQ(Text(settings, "Relay"), c.relay) << c.query;
    EXPECT_EQ(Text(settings, "Check"), c.check) << c.query;
    EXPECT_EQ(Text(settings, "Host"), c.host) << c.query;
  }
}

// "15m" is read as a time of 900 seconds, which kChoices does not list, so the Wait menu gains a
// selected entry named by its number and unit, with the blank escaped. Relay is stored false, so
// its inverse box is shown checked.
TEST(VSettingsFormTest, MenusKeepAValueThatIsNotAmongTheChoices) {
  VSettings settings;
  settings.addString("15m", "Wait");  // 900 seconds, between two choices
  settings.addInt(50 * 1048576, "Size");
  settings.addBoolean(false, "Relay");
  settings.addBoolean(true, "Check");
  settings.addString("<b>\"^0", "Host");
  // The codes are separated by "|", one per row in the table.
  VTemplate page("^W|^S|^R|^C|^H");
  FillFormFields(page, kFields, settings);
  const std::string& html = page.bytes();
  EXPECT_NE(html.find("<OPTION VALUE=\"900\" SELECTED>\r\n900&#32;seconds"), std::string::npos)
      << html;
  EXPECT_NE(html.find("<OPTION VALUE=\"52428800\" SELECTED>\r\n50&#32;Mbytes"), std::string::npos)
      << html;
  EXPECT_NE(html.find("NAME=\"Relay\" VALUE=\"1\" CHECKED"), std::string::npos) << html;
  EXPECT_NE(html.find("NAME=\"Check\" VALUE=\"1\" CHECKED"), std::string::npos) << html;
  EXPECT_NE(html.find("VALUE=\"&lt;b&gt;&quot;&#94;0\""), std::string::npos) << html;
  // A listed value gets no second entry.
  settings.addInt(300, "Wait");
  VTemplate listed("^W");
  // Fills only the Wait row.
  FillFormFields(listed, std::span(kFields).first(1), settings);
  // Equal first and last positions mean VALUE="300" occurs exactly once.
  EXPECT_EQ(listed.bytes().find("VALUE=\"300\""), listed.bytes().rfind("VALUE=\"300\""));
}

}  // namespace
