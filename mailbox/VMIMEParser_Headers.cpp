// The MIME header fields of a part (RFC 2045, 2183) and the decoded-text search.

#include "mailbox/VMIMEParser.h"

#include <array>
#include <span>

#include "core/VUtilities_Text.h"
#include "queue/VRFC822.h"

namespace {

// The characters that end an atom besides blanks and control bytes, so "text/plain;charset=x"
// splits into "text", "/", "plain", ";", "charset", "=", "x".
constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";
// The Content-Type parameters clients need to show and decode a part.
constexpr std::array<std::string_view, 4> kKeptParameters = {"charset", "name", "boundary",
                                                             "format"};
// Values matching one of these, case ignored, are stored in this exact lower-case spelling, so
// isText(), isMultipart() and isMessage() can compare with ==; "TEXT/Plain" becomes "text" and
// "plain".
constexpr std::array<std::string_view, 6> kSharedTypes = {
    tMIMEMultipart, tMIMEMessage, tMIMEText, tMIMERFC822, tMIMEPlain, tMIMEDigest};
constexpr std::array<std::string_view, 4> kSharedEncodings = {tMIMEQuotedPrintable, "8bit", "7bit",
                                                              tMIMEBase64};

// Blanks, tabs and the line ends inside a joined field separate tokens.
void ScanMIMESpaces(std::string_view text, std::size_t& pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) {
    ++pos;
  }
}

bool IsAtomChar(char c) {
  // Bytes outside printable ASCII never belong to an atom, whether char is signed or not.
  return c > ' ' && c <= '~' && kTSpecials.find(c) == std::string_view::npos;
}

// Returns an empty string when the first byte after the blanks is no atom byte; pos then stays
// just past the blanks, and callers take the empty result as failure.
std::string ReadMIMEAtom(std::string_view text, std::size_t& pos) {
  ScanMIMESpaces(text, pos);
  const std::size_t start = pos;
  while (pos < text.size() && IsAtomChar(text[pos])) {
    ++pos;
  }
  return std::string(text.substr(start, pos - start));
}

// A quoted string up to the next unescaped double quote; none when it never ends.
std::optional<std::string> ReadMIMEString(std::string_view text, std::size_t& pos) {
  ScanMIMESpaces(text, pos);
  if (pos >= text.size() || text[pos] != '"') {
    return std::nullopt;
  }
  std::string value;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      pos = i + 1;
      return value;
    }
    // A backslash takes the next byte literally, so "a\"b" yields a"b; a backslash as the last
    // byte is kept as itself, and with no closing quote after it the result is none.
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
    }
    value.push_back(text[i]);
  }
  return std::nullopt;
}

// The blanks are skipped even when the symbol is absent, so pos may move on a false result.
bool CheckSymbol(std::string_view text, std::size_t& pos, char symbol) {
  ScanMIMESpaces(text, pos);
  if (pos < text.size() && text[pos] == symbol) {
    ++pos;
    return true;
  }
  return false;
}

// The shared lower-case spelling of a well-known word, or the word as written.
std::string Normalised(std::string word, std::span<const std::string_view> shared) {
  for (const std::string_view known : shared) {
    if (EqualStringsNoCase(word, known)) {
      return std::string(known);
    }
  }
  return word;
}

// "; attribute=value" pairs; reading stops at anything unexpected. Each pair goes to `take`.
template <typename Take>
void ReadParameters(std::string_view text, std::size_t pos, Take take) {
  // "; charset=utf-8; name=\"a b\"" gives two pairs; an unquoted value may be empty ("name=;"
  // gives name with ""), but an attribute without "=" or an unended quoted value stops the
  // reading.
  while (CheckSymbol(text, pos, ';')) {
    const std::string attribute = ReadMIMEAtom(text, pos);
    if (attribute.empty() || !CheckSymbol(text, pos, '=')) {
      return;
    }
    ScanMIMESpaces(text, pos);
    std::optional<std::string> value = pos < text.size() && text[pos] == '"'
                                           ? ReadMIMEString(text, pos)
                                           : std::optional<std::string>(ReadMIMEAtom(text, pos));
    if (!value) {
      return;
    }
    take(LowerCased(attribute), std::move(*value));
  }
}

void ReadContentType(bodyElem& part, std::string_view value) {
  std::size_t pos = 0;
  std::string type = ReadMIMEAtom(value, pos);
  if (type.empty()) {
    return;
  }
  // Only a non-empty type is stored, so a Content-Type without one leaves the part untyped and a
  // later Content-Type field is still read.
  part.contentType = Normalised(std::move(type), kSharedTypes);
  if (CheckSymbol(value, pos, '/')) {
    part.subtype = Normalised(ReadMIMEAtom(value, pos), kSharedTypes);
  }
  if (part.isText() && part.subtype.empty()) {
    part.subtype = tMIMEPlain;
  }
  ReadParameters(value, pos, [&part](std::string attribute, std::string parameter) {
    // The first boundary parameter wins; it is also kept in parameters, while attributes outside
    // kKeptParameters are dropped once this check is done.
    if (attribute == "boundary" && part.boundary.empty()) {
      part.boundary = parameter;
    }
    for (const std::string_view kept : kKeptParameters) {
      if (attribute == kept) {
        part.parameters.emplace_back(std::move(attribute), std::move(parameter));
        return;
      }
    }
  });
}

void ReadDisposition(bodyElem& part, std::string_view value) {
  std::size_t pos = 0;
  // The disposition keeps its spelling; with several filename parameters the last one wins.
  part.disposition = ReadMIMEAtom(value, pos);
  ReadParameters(value, pos, [&part](const std::string& attribute, std::string parameter) {
    if (attribute == "filename") {
      part.dispositionFilename = std::move(parameter);
    }
  });
}

// A field's value on one line, without the blanks around it, cut at kMIMEFieldKeptMax.
std::string KeptFieldText(std::string_view value) {
  std::string text;
  for (const char c : value) {
    // The cut counts the blanks before the value too, so leading blanks shorten what is kept of
    // the text.
    if (c != '\r' && c != '\n' && text.size() < kMIMEFieldKeptMax) {
      text.push_back(c);
    }
  }
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

void ProcessPartHeaders(bodyElem& part, std::string_view field) {
  std::string_view value = field;
  // Each field is taken only from its first occurrence that set a value; later duplicates leave
  // the part as it is.
  if (CheckRFCKey(value, tRFCContentType)) {
    if (part.contentType.empty()) {
      ReadContentType(part, value);
    }
  } else if (CheckRFCKey(value, tRFCContentTransferEncoding)) {
    if (part.encoding.empty()) {
      std::size_t pos = 0;
      part.encoding = Normalised(ReadMIMEAtom(value, pos), kSharedEncodings);
    }
  } else if (CheckRFCKey(value, "Content-ID")) {
    if (part.contentID.empty()) {
      part.contentID = KeptFieldText(value);
    }
  } else if (CheckRFCKey(value, "Content-Description")) {
    if (part.description.empty()) {
      part.description = KeptFieldText(value);
    }
  } else if (CheckRFCKey(value, "Content-Disposition")) {
    if (part.disposition.empty()) {
      ReadDisposition(part, value);
    }
  }
}

void SetDefaultType(bodyElem& part) {
  // The message itself has no parent, so it always gets text/plain.
  const bool inDigest =
      part.parent != nullptr && part.parent->isMultipart() && part.parent->subtype == tMIMEDigest;
  part.contentType = inDigest ? tMIMEMessage : tMIMEText;
  part.subtype = inDigest ? tMIMERFC822 : tMIMEPlain;
}

bool VTextSearch::addLine(std::string_view line, std::string_view encoding) {
  // Once found, later lines are not decoded at all.
  if (found_) {
    return true;
  }
  std::string decoded;
  if (encoding == tMIMEQuotedPrintable) {
    // A trailing "=" is a soft line break: it is dropped and no CR LF added, so "caf=" and the
    // next line "=C3=A9" reach the search as one run of text.
    const bool softBreak = line.ends_with('=');
    DecodeQuotedPrintable(softBreak ? line.substr(0, line.size() - 1) : line, decoded);
    if (!softBreak) {
      decoded += "\r\n";
    }
  } else if (encoding == tMIMEBase64) {
    // Base64 line ends carry no text, so decoded lines are added without CR LF.
    DecodeBase64(line, decoded);
  } else {
    decoded.assign(line);
    decoded += "\r\n";
  }
  return addDecoded(std::move(decoded));
}

bool VTextSearch::addDecoded(std::string text) {
  carry_ += text;
  if (MatchFilterText(carry_, word_)) {
    found_ = true;
    return true;
  }
  // Keeping word size minus one bytes lets a word split between two added lines still be found:
  // for "hello", "hell" stays and the next line's "o" completes it; an empty word keeps nothing.
  const std::size_t keep = word_.empty() ? 0 : word_.size() - 1;
  if (carry_.size() > keep) {
    carry_.erase(0, carry_.size() - keep);
  }
  return false;
}
