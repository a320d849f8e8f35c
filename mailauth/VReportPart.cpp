// Finding and decoding the report part of a received report message.

#include "mailauth/VReportPart.h"

#include <memory>
#include <optional>

#include "core/VUtilities_Text.h"
#include "crypto/VDigest.h"
#include "mailbox/VMIMEParser.h"

namespace {

const bodyElem* ReportPartOf(const bodyElem& part,
                             const std::function<bool(const bodyElem&)>& isReport) {
  if (!part.isMultipart() && !part.isMessage()) {
    return isReport(part) ? &part : nullptr;
  }
  for (const auto& sub : part.subElements) {
    if (!sub->isMessage()) {  // a forwarded report is not one addressed to us
      if (const bodyElem* found = ReportPartOf(*sub, isReport)) {
        return found;
      }
    }
  }
  return nullptr;
}

// The body of a part, with its transfer encoding undone.
std::optional<std::string> PartBody(std::string_view message, const bodyElem& part) {
  const std::string_view raw = message.substr(part.headerEnd, part.partEnd - part.headerEnd);
  const std::string encoding = LowerCased(part.encoding);
  if (encoding.empty() || encoding == "7bit" || encoding == "8bit" || encoding == "binary") {
    return std::string(raw);
  }
  if (encoding == tMIMEBase64) {
    return Base64Decode(raw);
  }
  return std::nullopt;
}

}  // namespace

VResult<VReportPart> FindReportPart(std::string_view message, std::size_t messageMax,
                                    const std::function<bool(const bodyElem&)>& isReport,
                                    std::string_view noPart) {
  if (message.size() > messageMax) {
    return VStatus::Error("the message is larger than " + std::to_string(messageMax) + " bytes");
  }
  const VMessageReader reader = [message](std::uint64_t offset, std::uint64_t length) {
    return offset >= message.size() ? std::optional<std::string>()
                                    : std::optional<std::string>(message.substr(offset, length));
  };
  const std::unique_ptr<bodyElem> tree = ParseMIMEMessage(reader);
  const bodyElem* part = tree != nullptr ? ReportPartOf(*tree, isReport) : nullptr;
  if (part == nullptr) {
    return VStatus::Error(std::string(noPart));
  }
  std::optional<std::string> body = PartBody(message, *part);
  if (!body) {
    return VStatus::Error("the report part's encoding cannot be read");
  }
  return VReportPart{part->contentType, part->subtype, std::move(*body)};
}
