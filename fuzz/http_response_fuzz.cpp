// The reader of HTTPS responses the ACME client gets from a CA (net/VHTTPResponse): the CA
// is a peer on the Internet, so any bytes may come.
//
// Properties: the bytes fed in two pieces, split anywhere, read exactly as fed whole (the
// same status, fields and body, or an error both times); a body is never larger than the cap;
// a body framed by Content-Length has exactly that length; a response to HEAD has no body.
//
// Input: one byte choosing the split (its share of the length) and whether the request was
// HEAD, then the bytes of the response.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/VFuzzCheck.h"
#include "net/VHTTPResponse.h"

namespace {

constexpr std::size_t kBodyMax = 4096;

// The response read from `pieces`, then the end of the connection; nullopt for an error.
std::optional<VHTTPClientResponse> Read(std::string_view first, std::string_view second,
                                        bool isHead) {
  VHTTPResponseReader reader(kBodyMax, isHead);
  for (std::string_view piece : {first, second}) {
    VResult<std::optional<VHTTPClientResponse>> added = reader.add(piece);
    if (!added.ok())
      return std::nullopt;
    if (added.value())
      return std::move(*added.value());
  }
  VResult<VHTTPClientResponse> finished = reader.finish();
  if (!finished.ok())
    return std::nullopt;
  return std::move(finished.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = FuzzText(data, size);
  const std::uint8_t choice = TakeFuzzByte(input);
  const bool isHead = (choice & 1) != 0;
  const std::size_t split = input.size() * (choice >> 1) / 127;
  const std::optional<VHTTPClientResponse> whole = Read(input, {}, isHead);
  const std::optional<VHTTPClientResponse> pieces =
      Read(input.substr(0, split), input.substr(split), isHead);
  FuzzCheck(whole.has_value() == pieces.has_value(), "a split changes success", input);
  if (!whole)
    return 0;
  FuzzCheck(whole->status == pieces->status && whole->fields == pieces->fields &&
                whole->body == pieces->body,
            "a split changes the response", input);
  FuzzCheck(whole->status >= 200 && whole->status <= 599, "a status out of range", input);
  FuzzCheck(whole->body.size() <= kBodyMax, "a body over the cap", input);
  FuzzCheck(!isHead || whole->body.empty(), "a body in the answer to HEAD", input);
  const std::optional<std::string> length = whole->field("content-length");
  std::size_t declared = 0;
  if (length && !whole->field("transfer-encoding") && !isHead && whole->status != 204 &&
      whole->status != 304 &&
      std::from_chars(length->data(), length->data() + length->size(), declared).ec == std::errc())
    FuzzCheck(whole->body.size() == declared, "a body not of its length", input);
  return 0;
}
