// Where the services are offered, from the modules' settings as the modules read them.

#include "admin/VMailServices.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/VPropertyList.h"

namespace {

// "service=port ..." of every service, in the order of the records.
std::string Ports(const std::map<std::string, std::string>& files, bool systemPorts) {
  const auto settingsOf = [&files](std::string_view module) -> std::optional<VSettings> {
    const auto file = files.find(std::string(module));
    if (file == files.end()) {
      return VSettings();  // no file: the module's defaults
    }
    if (file->second == "absent") {
      return std::nullopt;
    }
    VResult<VSettingsValue> parsed = ParsePropertyList(file->second);
    EXPECT_TRUE(parsed.ok()) << file->second;
    return parsed.ok() && parsed.value().asDictionary() != nullptr
               ? std::optional<VSettings>(*parsed.value().asDictionary())
               : std::nullopt;
  };
  std::string text;
  for (const VMailService& service : MailServicesFromSettings(settingsOf, systemPorts)) {
    text += (text.empty() ? "" : " ") + service.service + "=" + std::to_string(service.port);
  }
  return text;
}

TEST(VMailServicesTest, ListenersAsTheModulesReadTheirSettings) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    bool systemPorts;
    const char* expected;
  };
  const Case cases[] = {
      {"no files: every default port",
       {},
       true,
       "_submission._tcp=587 _submissions._tcp=465 _imap._tcp=143 _imaps._tcp=993 "
       "_pop3._tcp=110 _pop3s._tcp=995"},
      {"no system ports: the 8xxx defaults",
       {},
       false,
       "_submission._tcp=8587 _submissions._tcp=8465 _imap._tcp=8143 _imaps._tcp=8993 "
       "_pop3._tcp=8110 _pop3s._tcp=8995"},
      {"moved, closed and absent",
       {{"SMTP",
         "{ SubmissionListener = { PortNumber = 2587; }; "
         "SubmissionsListener = { MaxInputChannels = 0; }; }"},
        {"IMAP", "{ TLSListener = { PortNumber = 1993; MaxInputChannels = 5; }; }"},
        {"POP", "absent"}},
       true,
       "_submission._tcp=2587 _submissions._tcp=0 _imap._tcp=143 _imaps._tcp=1993 "
       "_pop3._tcp=0 _pop3s._tcp=0"},
      {"a value the module refuses: that listener is off",
       {{"IMAP", "{ Listener = { PortNumber = 70000; }; TLSListener = x; }"}},
       true,
       "_submission._tcp=587 _submissions._tcp=465 _imap._tcp=0 _imaps._tcp=0 "
       "_pop3._tcp=110 _pop3s._tcp=995"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ports(c.files, c.systemPorts), c.expected) << c.what;
  }
}

}  // namespace
