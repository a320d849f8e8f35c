#include "mailauth/VDKIMVerify.h"

#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "mailauth/VDKIMCanon.h"
#include "mailauth/VDKIMVerifier.h"

namespace {

// Where the body begins: after the first empty line (CR LF CR LF, or LF LF); the end when
// there is none.
std::size_t BodyStart(std::string_view message) {
  const std::size_t crlf = message.find("\r\n\r\n");
  const std::size_t lf = message.find("\n\n");
  if (crlf != std::string_view::npos && crlf < lf) {
    return crlf + 4;
  }
  return lf != std::string_view::npos ? lf + 2 : message.size();
}

}  // namespace

VStatus VerifyDKIMSignature(std::string_view message, std::string_view signatureField,
                            std::string_view keyRecord) {
  const std::size_t bodyStart = BodyStart(message);
  const std::string_view header = message.substr(0, bodyStart);
  // Which of the message's signatures the field is, counted as the verifier counts them.
  std::size_t index = 0;
  bool found = false;
  for (const VHeaderField& field : SplitHeaderFields(header)) {
    if (field.text == signatureField) {
      found = true;
      break;
    }
    std::string name(field.name);
    for (char& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    index += name == "dkim-signature" ? 1 : 0;
  }
  if (!found || index >= VDKIMVerifier::kMaxSignatures) {
    return VStatus::Error("not one of the message's first signatures");
  }
  VDKIMVerifier verifier(static_cast<std::int64_t>(std::time(nullptr)));
  verifier.setHeader(header);
  verifier.addBody(message.substr(bodyStart));
  const std::vector<VDKIMSignatureResult> results =
      verifier.finish([&](std::string_view) -> VResult<std::vector<std::string>> {
        return std::vector<std::string>{std::string(keyRecord)};
      });
  if (index >= results.size()) {
    return VStatus::Error("not a DKIM-Signature field");
  }
  if (results[index].result != VDKIMResult::kPass) {
    return VStatus::Error(results[index].reason);
  }
  return VStatus::OK();
}
