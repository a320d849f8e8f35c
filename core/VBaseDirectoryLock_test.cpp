#include "core/VBaseDirectoryLock.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/VTempBase.h"

namespace {

TEST(VBaseDirectoryLockTest, OnlyOneHolderAtATimeAndFreeAgainAfterRelease) {
  VTempBase base;
  std::optional<VBaseDirectoryLock> first;
  {
    VResult<VBaseDirectoryLock> taken = VBaseDirectoryLock::Acquire(base.string());
    ASSERT_TRUE(taken.ok()) << taken.status().text();
    first.emplace(std::move(taken.value()));
  }
  EXPECT_EQ(first->path(), base.file(VBaseDirectoryLock::tLockFileName));
  // The holder's process ID is in the file for operators.
  EXPECT_EQ(base.read(VBaseDirectoryLock::tLockFileName), std::to_string(getpid()) + "\n");

  // flock conflicts between two opens even inside one process, like two servers would.
  VResult<VBaseDirectoryLock> second = VBaseDirectoryLock::Acquire(base.string() + "/");
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.status().text().find("already running"), std::string::npos)
      << second.status().text();

  // Moving keeps the lock held; only the last owner releases it.
  VBaseDirectoryLock moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(VBaseDirectoryLock::Acquire(base.string()).ok());

  VBaseDirectoryLock other = std::move(moved);
  { [[maybe_unused]] VBaseDirectoryLock gone = std::move(other); }
  EXPECT_TRUE(VBaseDirectoryLock::Acquire(base.string()).ok());
  EXPECT_TRUE(base.exists(VBaseDirectoryLock::tLockFileName));  // left for the next start
}

TEST(VBaseDirectoryLockTest, AMissingDirectoryOrAPlantedLinkIsRefused) {
  VTempBase base;
  VResult<VBaseDirectoryLock> missing = VBaseDirectoryLock::Acquire(base.file("nothing-here"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().text().find("cannot open the lock file"), std::string::npos);

  base.write("victim", "keep me");
  ASSERT_EQ(
      symlink(base.file("victim").c_str(), base.file(VBaseDirectoryLock::tLockFileName).c_str()),
      0);
  EXPECT_FALSE(VBaseDirectoryLock::Acquire(base.string()).ok());
  EXPECT_EQ(base.read("victim"), "keep me");
}

}  // namespace
