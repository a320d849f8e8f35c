// The stored message for Sieve: fields read once at construction, bodies on demand.

#include "mailbox/VSieveStoredMessage.h"

#include "mailbox/VSieveAddress.h"
#include "queue/VRFC822.h"

namespace {

// RFC 5228 section 2.4.2.2 compares unfolded values: CR LF before a blank goes; leading and
// trailing blanks of the value go too.
std::string Unfold(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' || value[i] == '\n') {
      continue;
    }
    out += value[i];
  }
  const std::size_t first = out.find_first_not_of(" \t");
  const std::size_t last = out.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
}

}  // namespace

VSieveStoredMessage::VSieveStoredMessage(VMessageReader reader, std::uint64_t size,
                                         std::string envelopeFrom, std::string envelopeTo)
    : reader_(std::move(reader)),
      size_(size),
      envelopeFrom_(std::move(envelopeFrom)),
      envelopeTo_(std::move(envelopeTo)) {
  headerEnd_ = FindHeaderEnd(reader_, 0);
  const std::optional<std::vector<std::string>> fields = ReadHeaderFields(reader_, 0);
  if (!fields) {
    return;
  }
  for (const std::string& field : *fields) {
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos || colon == 0) {
      continue;  // not a field (a mailbox separator line, say)
    }
    std::string name = SieveLower(field.substr(0, colon));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
      name.pop_back();
    }
    fields_.emplace_back(std::move(name),
                         DecodeHeaderWords(Unfold(std::string_view(field).substr(colon + 1))));
  }
}

std::vector<std::string> VSieveStoredMessage::headerValues(std::string_view name) const {
  const std::string lower = SieveLower(name);
  std::vector<std::string> values;
  for (const auto& [field, value] : fields_) {
    if (field == lower) {
      values.push_back(value);
    }
  }
  return values;
}

std::string VSieveStoredMessage::read(std::uint64_t from, std::uint64_t to) const {
  std::string text;
  to = std::min<std::uint64_t>(to, from + kBodyTextMax);
  while (from < to) {
    const std::optional<std::string> piece = reader_(from, to - from);
    if (!piece || piece->empty()) {
      break;
    }
    text += *piece;
    from += piece->size();
  }
  return text;
}

std::string VSieveStoredMessage::rawBody() const {
  return read(headerEnd_, size_);
}

std::vector<VSieveMessage::BodyPart> VSieveStoredMessage::bodyParts() const {
  if (!parts_) {
    parts_.emplace();
    std::size_t budget = kBodyTextMax;
    if (const std::unique_ptr<bodyElem> tree = ParseMIMEMessage(reader_)) {
      addParts(*tree, *parts_, budget);
    }
  }
  return *parts_;
}

void VSieveStoredMessage::addParts(const bodyElem& element, std::vector<BodyPart>& parts,
                                   std::size_t& budget) const {
  // Containers are not parts of their own (RFC 5173 section 5.2): their leaves are.
  if (!element.subElements.empty()) {
    for (const std::unique_ptr<bodyElem>& inner : element.subElements) {
      addParts(*inner, parts, budget);
    }
    return;
  }
  if (element.isMultipart() || budget == 0) {
    return;
  }
  const std::string stored = read(element.headerEnd, element.partEnd);
  std::string text;
  const std::string encoding = SieveLower(element.encoding);
  if (encoding == tMIMEBase64) {
    std::size_t at = 0;
    while (at < stored.size()) {
      std::size_t end = stored.find('\n', at);
      end = end == std::string::npos ? stored.size() : end;
      std::string_view line = std::string_view(stored).substr(at, end - at);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      DecodeBase64(line, text);
      at = end + 1;
    }
  } else if (encoding == tMIMEQuotedPrintable) {
    DecodeQuotedPrintable(stored, text);
  } else {
    text = stored;
  }
  if (text.size() > budget) {
    text.resize(budget);
  }
  budget -= text.size();
  const std::string type =
      element.contentType.empty() ? std::string(tMIMEText) : SieveLower(element.contentType);
  const std::string subtype =
      element.subtype.empty() ? std::string(tMIMEPlain) : SieveLower(element.subtype);
  parts.push_back({type + "/" + subtype, std::move(text)});
}
