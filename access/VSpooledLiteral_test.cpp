#include "access/VSpooledLiteral.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/VTempBase.h"

namespace {

// The text comes back whole and leaves no file behind; a file that cannot be made fails
// every write, so that the session can still read the literal to its end and answer NO.
TEST(VSpooledLiteralTest, KeepsTheTextOutOfSightAndFailsCleanly) {
  VTempBase base;
  const std::string line = "Subject: x\r\n" + std::string(70000, 'y') + "\r\n";
  {
    std::unique_ptr<VSpooledLiteral> spooled = VSpooledLiteral::Create(base.string());
    ASSERT_FALSE(spooled->failed());
    EXPECT_TRUE(spooled->write(line.substr(0, 5)));
    EXPECT_TRUE(spooled->write(line.substr(5)));
    EXPECT_EQ(spooled->size(), line.size());
    EXPECT_EQ(spooled->text().value_or(""), line);
    EXPECT_TRUE(std::filesystem::is_empty(base.path()));  // no name in the folder
  }
  std::unique_ptr<VSpooledLiteral> empty = VSpooledLiteral::Create(base.string());
  EXPECT_EQ(empty->text().value_or("none"), "");

  std::unique_ptr<VSpooledLiteral> lost = VSpooledLiteral::Create(base.file("missing"));
  EXPECT_TRUE(lost->failed());
  EXPECT_FALSE(lost->write("text"));
  EXPECT_FALSE(lost->text().has_value());
}

}  // namespace
