// Base64 and quoted-printable decoders: any bytes decode without a crash into at most the
// bytes the text can carry, and bytes encoded here decode back to themselves. Encoded words
// of header values decode without a crash, and a value without "=?" stays as it was.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/VFuzzCheck.h"
#include "queue/VRFC822.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// RFC 2045 Base64 with padding, written out here so the decoder is checked against an
// encoder that does not share its code.
std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0U);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

// Quoted-printable with every byte outside printable ASCII (and '=') as "=XX", broken into
// lines with soft line breaks.
std::string EncodeQuotedPrintable(std::string_view bytes) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  std::size_t column = 0;
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (column >= 72) {
      out += "=\r\n";
      column = 0;
    }
    if (byte >= 0x21 && byte <= 0x7E && byte != '=') {
      out.push_back(c);
      ++column;
    } else {
      out.push_back('=');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
      column += 3;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);

  std::string output = "kept";
  const std::size_t base64 = DecodeBase64(text, output);
  FuzzCheck(output.size() == 4 + base64 && output.starts_with("kept"),
            "Base64 count or earlier output wrong", text);
  FuzzCheck(base64 <= (text.size() + 3) / 4 * 3, "Base64 gave more bytes than it can hold", text);

  output = "kept";
  const std::size_t qp = DecodeQuotedPrintable(text, output);
  FuzzCheck(output.size() == 4 + qp && output.starts_with("kept"),
            "quoted-printable count or earlier output wrong", text);
  FuzzCheck(qp <= text.size(), "quoted-printable gave more bytes than it read", text);

  std::string decoded;
  DecodeBase64(EncodeBase64(text), decoded);
  FuzzCheck(decoded == text, "Base64 does not decode what was encoded", text);
  decoded.clear();
  DecodeQuotedPrintable(EncodeQuotedPrintable(text), decoded);
  FuzzCheck(decoded == text, "quoted-printable does not decode what was encoded", text);
  const std::string words = DecodeHeaderWords(text);
  if (text.find("=?") == std::string_view::npos &&
      text.find_first_of("\r\n") == std::string_view::npos) {
    FuzzCheck(words == text, "a value without encoded words changed", text);
  }
  return 0;
}
