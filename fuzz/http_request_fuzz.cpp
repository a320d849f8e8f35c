// The web server's request parser and query decoder.
//
// Request: the bytes parsed as they arrive, in pieces of a fuzzed size, give the same request
// as the bytes parsed at once, both while more may come and once the peer has closed; the
// target lies inside the bytes and every kept header value stays within its limit.
//
// Query: a query built from fields whose values are percent-encoded in a fuzzed way (plain
// where allowed, "+" for a blank, upper or lower case hex) decodes back to every value, each
// found by its name and repetition; the log copy of it shows no password value.
//
// Input: one byte for the piece size, one choosing the test; the rest is the request, or
// the fields (a byte for the name, a byte for the encoding choices, a length byte, then
// that many bytes of value).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/VFuzzCheck.h"
#include "web/VHTTPRequest.h"

namespace {

constexpr std::string_view kNames[] = {"Log", "log", "POPChannels", "password", "NewPassword", "x"};
constexpr char kHex[] = "0123456789ABCDEF";
// Every password value is made of this byte, which no other field holds.
constexpr char kSecretByte = '\x7F';

bool SameRequest(const VHTTPRequest& a, const VHTTPRequest& b) {
  return a.complete == b.complete && a.requestLineSeen == b.requestLineSeen &&
         a.nextLine == b.nextLine && a.begCommand == b.begCommand && a.endCommand == b.endCommand &&
         a.hasVersion == b.hasVersion && a.authorization == b.authorization && a.host == b.host &&
         a.origin == b.origin && a.referer == b.referer && a.fetchSite == b.fetchSite &&
         a.contentLength == b.contentLength && a.contentType == b.contentType &&
         a.requestLineTooLong == b.requestLineTooLong;
}

void CheckRequest(std::string_view bytes, std::size_t piece) {
  VHTTPRequest whole;
  ParseHTTPRequest(bytes, whole);
  VHTTPRequest pieces;
  for (std::size_t arrived = 0; arrived < bytes.size() && !pieces.complete;) {
    arrived = std::min(bytes.size(), arrived + piece);
    ParseHTTPRequest(bytes.substr(0, arrived), pieces);
  }
  FuzzCheck(SameRequest(whole, pieces), "pieces parse differently", bytes);
  FuzzCheck(whole.nextLine <= bytes.size(), "parsed past the bytes", bytes);
  FuzzCheck(whole.begCommand <= whole.endCommand && whole.endCommand <= bytes.size(),
            "target outside the bytes", bytes);
  FuzzCheck(whole.authorization.size() <= VHTTPRequest::kAuthorizationMax &&
                whole.host.size() <= VHTTPRequest::kHeaderValueMax &&
                whole.origin.size() <= VHTTPRequest::kHeaderValueMax &&
                whole.referer.size() <= VHTTPRequest::kHeaderValueMax &&
                whole.fetchSite.size() <= VHTTPRequest::kHeaderValueMax,
            "a header value beyond its limit", bytes);
  if (whole.hasTarget()) {
    FuzzCheck(whole.target(bytes).find_first_of(" \t\r\n") == std::string_view::npos,
              "a target with a blank or line end", bytes);
  }

  ParseHTTPRequest(bytes, whole, true);
  ParseHTTPRequest(bytes, pieces, true);
  FuzzCheck(whole.complete, "a closed peer leaves the request open", bytes);
  FuzzCheck(SameRequest(whole, pieces), "pieces parse differently once closed", bytes);
}

std::string Encode(std::string_view value, std::uint8_t choices) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    const bool alphaNumeric = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                              (byte >= '0' && byte <= '9');
    const bool choice = ((choices >> (i % 8)) & 1) != 0;
    if (alphaNumeric && choice) {
      out += static_cast<char>(byte);
    } else if (byte == ' ' && choice) {
      out += '+';
    } else {
      out += '%';
      const bool lower = (choices & 0x80) != 0;
      for (const int digit : {byte >> 4, byte & 15}) {
        const char c = kHex[digit];
        out += lower && c >= 'A' ? static_cast<char>(c - 'A' + 'a') : c;
      }
    }
  }
  return out;
}

void CheckQuery(std::string_view input) {
  std::vector<std::pair<std::string_view, std::string>> fields;
  std::string query;
  while (input.size() >= 3 && fields.size() < 64) {
    const std::string_view name = kNames[TakeFuzzByte(input) % std::size(kNames)];
    const std::uint8_t choices = TakeFuzzByte(input);
    const std::size_t length = std::min<std::size_t>(TakeFuzzByte(input) % 32, input.size());
    std::string value(input.substr(0, length));
    input.remove_prefix(length);
    const bool secret = name.find("assword") != std::string_view::npos;
    for (char& c : value) {
      if (secret) {
        c = kSecretByte;
      } else if (c == kSecretByte) {
        c = 'x';
      }
    }
    if (!query.empty()) {
      query += '&';
    }
    query.append(name).append("=").append(Encode(value, choices));
    fields.emplace_back(name, std::move(value));
  }
  FuzzCheck(URLDecode(Encode(std::string(input), 0x55)) == input, "decode(encode) differs", input);

  std::map<std::string, int> seen;  // names fold their case
  for (const auto& [name, value] : fields) {
    std::string folded(name);
    for (char& c : folded) {
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    const int index = seen[folded]++;
    const std::optional<std::string> found = QueryField(query, name, index, value.size());
    FuzzCheck(found && *found == value, "a field decoded wrongly", query);
    if (!value.empty()) {
      const std::optional<std::string> cut = QueryField(query, name, index, value.size() - 1);
      FuzzCheck(cut && *cut == value.substr(0, value.size() - 1), "a field cut wrongly", query);
    }
  }
  const std::string logged = RequestForLog("GET /page.html?" + query + " HTTP/1.0\r\n\r\n");
  FuzzCheck(logged.find(kSecretByte) == std::string::npos &&
                logged.find("%7F") == std::string::npos && logged.find("%7f") == std::string::npos,
            "a password in the log copy", logged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = FuzzText(data, size);
  const std::size_t piece = 1 + TakeFuzzByte(input) % 16;
  if (TakeFuzzByte(input) % 2 == 0) {
    CheckRequest(input, piece);
  } else {
    CheckQuery(input);
  }
  return 0;
}
