#include "admin/VControlServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "admin/VControlClient.h"
#include "core/VFileDescriptor.h"
#include "tests/support/VTempBase.h"

namespace {

class VControlServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<VControlServer> start() {
    return VControlServer::Start(base_.string(), [this](const VControlRequest& request, uid_t) {
      ++applied_;
      std::string out;
      for (const std::string& argument : request.arguments) {
        out += argument + "|";
      }
      return VControlReply{7, out + request.input, "warned\n"};
    });
  }

  // Sends raw bytes, ends its side, and reads until the server closes.
  std::string exchangeRaw(const std::string& bytes) {
    VFileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = base_.file(VControlProtocol::tSocketName);
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    shutdown(fd.get(), SHUT_WR);
    std::string answer;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = recv(fd.get(), chunk, sizeof chunk, 0)) > 0) {
      answer.append(chunk, static_cast<std::size_t>(got));
    }
    return answer;
  }

  VTempBase base_;
  std::atomic<int> applied_ = 0;
};

TEST_F(VControlServerTest, PrivateSocketReplacesAStaleOneAndGoesAtStop) {
  // A crashed server leaves its socket file behind (here a plain file in its place).
  base_.write(VControlProtocol::tSocketName, "stale");
  {
    std::unique_ptr<VControlServer> server = start();
    ASSERT_NE(server, nullptr);
    struct stat info {};
    ASSERT_EQ(lstat(base_.file(VControlProtocol::tSocketName).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const VControlAnswer answer = SendControlRequest(base_.string(), {{"queue", "x"}, "in"});
    ASSERT_TRUE(answer.reply) << answer.error;
    EXPECT_EQ(answer.reply->exitCode, 7);
    EXPECT_EQ(answer.reply->out, "queue|x|in");
    EXPECT_EQ(answer.reply->err, "warned\n");
  }
  // Nothing but the base's own files is left: no socket, no folder it was bound in.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(base_.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 0u);
  EXPECT_FALSE(SendControlRequest(base_.string(), {{"queue"}, ""}).reached);
}

TEST_F(VControlServerTest, OversizeAndBrokenRequestsAreRefusedAndTheServerGoesOn) {
  std::unique_ptr<VControlServer> server = start();
  ASSERT_NE(server, nullptr);
  // One argument claiming 4 GB: refused after eight bytes, with a reply.
  const std::string claim = std::string("\0\0\0\1\xff\xff\xff\xf0", 8);
  const auto refused = VControlProtocol::DecodeReply(exchangeRaw(claim));
  ASSERT_EQ(refused.progress, VControlProtocol::Progress::kComplete);
  EXPECT_EQ(refused.message.exitCode, 2);
  EXPECT_NE(refused.message.err.find("an argument is longer"), std::string::npos);
  // A client that closes after half a request gets nothing and holds nothing.
  EXPECT_EQ(exchangeRaw(std::string("\0\0\0\2", 4)), "");
  const VControlAnswer answer = SendControlRequest(base_.string(), {{"domains"}, ""});
  ASSERT_TRUE(answer.reply) << answer.error;
  EXPECT_EQ(answer.reply->out, "domains|");
  EXPECT_EQ(applied_, 1);
}

}  // namespace
