// The stored message for Sieve: the header block read once up to its bounds and indexed,
// fields decoded and bodies read on demand.

#include "mailbox/VSieveStoredMessage.h"

#include <algorithm>

#include "mailbox/VSieveAddress.h"
#include "queue/VRFC822.h"

namespace {

// The pieces the header block is read in.
constexpr std::size_t kHeaderPiece = 16 * 1024;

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

// The offset just after the empty line that ends a header block in `text`, if it is there.
std::optional<std::size_t> HeaderBlockEnd(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t lineEnd = text.find('\n', at);
    if (lineEnd == std::string_view::npos) {
      return std::nullopt;
    }
    const std::size_t length = lineEnd - at;
    if (length == 0 || (length == 1 && text[at] == '\r')) {
      return lineEnd + 1;
    }
    at = lineEnd + 1;
  }
  return std::nullopt;
}

}  // namespace

VSieveStoredMessage::VSieveStoredMessage(VMessageReader reader, std::uint64_t size,
                                         std::string envelopeFrom, std::string envelopeTo)
    : reader_(std::move(reader)),
      size_(size),
      envelopeFrom_(std::move(envelopeFrom)),
      envelopeTo_(std::move(envelopeTo)) {
  readHeader();
  indexFields();
}

void VSieveStoredMessage::readHeader() {
  // Reads piece by piece until the empty line shows up or the bound is reached; only the
  // newest piece (and the line end before it) needs looking at for the empty line.
  std::size_t lineStart = 0;  // of the last line that may still be unfinished
  while (header_.size() < kHeaderBytesMax + 2) {
    const std::size_t wanted = std::min(kHeaderPiece, kHeaderBytesMax + 2 - header_.size());
    const std::optional<std::string> piece = reader_(header_.size(), wanted);
    if (!piece || piece->empty()) {
      headerEnd_ = header_.size();  // the text ended inside its header
      return;
    }
    header_ += *piece;
    const std::string_view unsearched = std::string_view(header_).substr(lineStart);
    if (const std::optional<std::size_t> end = HeaderBlockEnd(unsearched)) {
      headerEnd_ = lineStart + *end;
      header_.resize(lineStart + *end);
      return;
    }
    const std::size_t lastLineEnd = header_.rfind('\n');
    lineStart = lastLineEnd == std::string::npos ? 0 : lastLineEnd + 1;
  }
  // Longer than the bound: the last field, which may be cut, is left out with the rest.
  headerCut_ = true;
  header_.resize(kHeaderBytesMax);
  const std::size_t lastLineEnd = header_.rfind('\n');
  header_.resize(lastLineEnd == std::string::npos ? 0 : lastLineEnd + 1);
}

void VSieveStoredMessage::indexFields() {
  bool inField = false;  // the line before started a field (continuation lines join it)
  for (std::size_t at = 0; at < header_.size();) {
    const std::size_t newline = header_.find('\n', at);
    const std::size_t next = newline == std::string::npos ? header_.size() : newline + 1;
    std::size_t lineEnd = newline == std::string::npos ? header_.size() : newline;
    if (lineEnd > at && header_[lineEnd - 1] == '\r') {
      --lineEnd;
    }
    if (lineEnd == at) {
      break;  // the empty line
    }
    if (header_[at] == ' ' || header_[at] == '\t') {
      if (inField) {
        fields_.back().valueEnd = lineEnd;
      }
      at = next;
      continue;
    }
    // Looked for within the line only: lines without a colon must not make this quadratic.
    const std::size_t colonInLine = std::string_view(header_).substr(at, lineEnd - at).find(':');
    inField = false;
    if (colonInLine == std::string_view::npos || colonInLine == 0) {
      at = next;
      continue;  // not a field (a mailbox separator line, say)
    }
    const std::size_t colon = at + colonInLine;
    if (fields_.size() == kHeaderFieldsMax) {
      headerCut_ = true;
      break;
    }
    std::string name = SieveLower(std::string_view(header_).substr(at, colon - at));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
      name.pop_back();
    }
    byName_[name].push_back(fields_.size());
    fields_.push_back({colon + 1, lineEnd, std::nullopt});
    inField = true;
    at = next;
  }
}

std::vector<std::string> VSieveStoredMessage::headerValues(std::string_view name) const {
  const auto found = byName_.find(SieveLower(name));
  if (found == byName_.end()) {
    return {};
  }
  std::vector<std::string> values;
  values.reserve(found->second.size());
  for (const std::size_t index : found->second) {
    const Field& field = fields_[index];
    if (!field.decoded) {
      field.decoded = DecodeHeaderWords(Unfold(
          std::string_view(header_).substr(field.valueStart, field.valueEnd - field.valueStart)));
    }
    values.push_back(*field.decoded);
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
  if (!headerEnd_) {
    headerEnd_ = FindHeaderEnd(reader_, 0);  // past what the header tests see
  }
  return read(*headerEnd_, size_);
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
