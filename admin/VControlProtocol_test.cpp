/*
 * Checks each encoder against its decoder. Every strict prefix of an encoding must read as
 * kNeedMore, the full encoding as complete and equal to the input, and the encoding plus a
 * trailing byte as refused. A table of hand-built byte strings checks that each size limit refuses
 * at the length field that breaks it, with the expected error text, and that fields exactly at
 * their limits still pass. The reply test also covers the exit-code bound and the cutting of an
 * oversized text.
 */
#include "admin/VControlProtocol.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using Progress = VControlProtocol::Progress;

// Builds a big-endian length field by hand, so the tables do not depend on the encoder.
std::string Length(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xFF),
          static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

TEST(VControlProtocolTest, RequestRoundTripNeedsEveryByte) {
  // A newline, an empty argument and an embedded NUL show that fields are delimited by their
  // lengths, not by terminators.
  const VControlRequest request{{"account-set", "a\nb", "", std::string("x\0y", 3)}, "pass\n"};
  const std::string bytes = VControlProtocol::EncodeRequest(request);
  // Every prefix, from empty to one byte short, must ask for more. A prefix that completed or was
  // refused would mean a field boundary is misread.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_EQ(VControlProtocol::DecodeRequest(bytes.substr(0, cut)).progress, Progress::kNeedMore)
        << cut;
  }
  const auto decoded = VControlProtocol::DecodeRequest(bytes);
  ASSERT_EQ(decoded.progress, Progress::kComplete) << decoded.error;
  EXPECT_EQ(decoded.message.arguments, request.arguments);
  EXPECT_EQ(decoded.message.input, request.input);
  EXPECT_EQ(VControlProtocol::DecodeRequest(bytes + "z").progress, Progress::kRefused);
}

// A client that claims too much is refused as soon as the claim has arrived, before the
// server waits for (or keeps) the bytes.
TEST(VControlProtocolTest, OversizeRequestsAreRefusedAtTheirLength) {
  const std::size_t argMax = VControlProtocol::kArgumentMax;
  const std::size_t inputMax = VControlProtocol::kInputMax;
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"no arguments", Length(0), "1 to 256 arguments, not 0"},
      {"too many arguments", Length(VControlProtocol::kArgumentsMax + 1), "not 257"},
      {"huge count", Length(0xFFFFFFFF), "arguments, not 4294967295"},
      {"long argument", Length(1) + Length(argMax + 1), "an argument is longer"},
      {"huge argument", Length(2) + Length(1) + "q" + Length(0xFFFFFFF0), "an argument is longer"},
      {"long input", Length(1) + Length(1) + "q" + Length(inputMax + 1), "the input is longer"},
      {"whole request", std::string(VControlProtocol::kRequestMax + 1, '\0'), "longer than 65536"},
  };
  // In "huge argument" the first argument "q" is read whole, and the second is refused at its
  // length 0xFFFFFFF0 without any of its bytes. "whole request" is 65537 zero bytes: its count
  // would be 0, but the size check comes first, so the error names 65536.
  for (const auto& c : cases) {
    const auto decoded = VControlProtocol::DecodeRequest(c.bytes);
    EXPECT_EQ(decoded.progress, Progress::kRefused) << c.name;
    EXPECT_NE(decoded.error.find(c.error), std::string::npos) << c.name << ": " << decoded.error;
  }
  // The largest fields allowed still pass.
  const VControlRequest largest{{std::string(argMax, 'a')}, std::string(inputMax, 'b')};
  // Fields exactly at kArgumentMax and kInputMax are accepted, so each limit is inclusive.
  EXPECT_EQ(VControlProtocol::DecodeRequest(VControlProtocol::EncodeRequest(largest)).progress,
            Progress::kComplete);
}

TEST(VControlProtocolTest, ReplyRoundTripAndCut) {
  const VControlReply reply{3, "listed\n", "zelmora-admin: refused\n"};
  const std::string bytes = VControlProtocol::EncodeReply(reply);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_EQ(VControlProtocol::DecodeReply(bytes.substr(0, cut)).progress, Progress::kNeedMore);
  }
  const auto decoded = VControlProtocol::DecodeReply(bytes);
  ASSERT_EQ(decoded.progress, Progress::kComplete);
  EXPECT_EQ(decoded.message.exitCode, 3);
  EXPECT_EQ(decoded.message.out, reply.out);
  EXPECT_EQ(decoded.message.err, reply.err);
  // Four bytes holding 256 are enough to refuse, because the exit code is read before the texts.
  EXPECT_EQ(VControlProtocol::DecodeReply(Length(256)).progress, Progress::kRefused);

  // A text 10 bytes over the limit comes back exactly kReplyTextMax long and ends in the cut note.
  const VControlReply huge{0, std::string(VControlProtocol::kReplyTextMax + 10, 'x'), ""};
  const auto cut = VControlProtocol::DecodeReply(VControlProtocol::EncodeReply(huge));
  ASSERT_EQ(cut.progress, Progress::kComplete);
  EXPECT_EQ(cut.message.out.size(), VControlProtocol::kReplyTextMax);
  EXPECT_NE(cut.message.out.find("was cut"), std::string::npos);
}

}  // namespace
