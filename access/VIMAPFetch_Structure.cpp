// The writers of FETCH: strings, literals, ENVELOPE and BODY/BODYSTRUCTURE (RFC 3501 7.4.2),
// and the look-up of sections and header fields.

#include "access/VIMAPFetch.h"

#include <algorithm>
#include <array>

#include "access/VIMAPSyntax.h"
#include "core/VUtilities_Text.h"
#include "queue/VRFC822.h"

namespace {

struct VEnvelopeField {
  std::string_view name;
  bool holdsAddresses;
};

// In the order of the ENVELOPE structure.
constexpr std::array<VEnvelopeField, 10> kEnvelopeFields = {{
    {tRFCDate, false},
    {tRFCSubject, false},
    {tRFCFrom, true},
    {tRFCSender, true},
    {tRFCReplyTo, true},
    {tRFCTo, true},
    {tRFCCc, true},
    {tRFCBcc, true},
    {tRFCInReplyTo, false},
    {tRFCMessageID, false},
}};
// These indexes must match the positions of From, Sender and Reply-To in kEnvelopeFields, since
// EnvelopeOf copies one field into the others by them.
constexpr std::size_t kFromField = 2;
constexpr std::size_t kSenderField = 3;
constexpr std::size_t kReplyToField = 4;

// Empty text passes, so it becomes a quoted string rather than a literal.
bool NeedsLiteral(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x7F || byte == 0 || c == '\r' || c == '\n' || c == '"' || c == '\\') {
      return true;
    }
  }
  return false;
}

// A folded header value as one line: the line ends inside it go, the blanks after them stay.
std::string Unfolded(std::string_view value) {
  std::string line;
  line.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
      ++i;
      continue;
    }
    line.push_back(value[i]);
  }
  return line;
}

// The addresses of a header value as "(name NIL mailbox host)", read as DMARC and the sender
// checks read them (a source route is left out: the ENVELOPE shows the address they judged);
// reading stops at the first that does not parse. A group becomes the start entry
// "(NIL NIL name NIL)", its members and the end entry "(NIL NIL NIL NIL)" of RFC 3501 7.4.2.
void AppendEnvelopeAddresses(std::string& list, std::string_view value) {
  // Entries are appended with no blank between them; EnvelopeOf wraps the whole run in
  // parentheses. Repeated headers such as two To lines add to the same run.
  for (const VListedAddress& entry : ReadAddressList(value).entries) {
    switch (entry.kind) {
      case VListedAddress::Kind::kGroupStart:
        list += "(NIL NIL " + IMAPString(entry.name) + " NIL)";
        break;
      case VListedAddress::Kind::kGroupEnd:
        list += "(NIL NIL NIL NIL)";
        break;
      case VListedAddress::Kind::kMailbox:
        // An empty display name becomes NIL; the source-route slot is always NIL.
        list += "(" + NString(entry.name) + " NIL " + IMAPString(entry.localPart) + " " +
                IMAPString(entry.domain) + ")";
        break;
    }
  }
}

// Attribute names are upper-cased and values kept as they are, so charset=utf-8 becomes ("CHARSET"
// "utf-8"). The list still being just "(" marks the first pair, which gets no leading blank.
std::string ParameterList(const bodyElem& part) {
  if (part.parameters.empty()) {
    return "NIL";
  }
  std::string list = "(";
  for (const auto& [attribute, value] : part.parameters) {
    list +=
        (list.size() == 1 ? "" : " ") + IMAPString(UpperCased(attribute)) + " " + IMAPString(value);
  }
  return list + ")";
}

// Only the filename parameter of the disposition is carried; it is written as a FILENAME pair, or
// NIL when there is none.
std::string DispositionOf(const bodyElem& part) {
  if (part.disposition.empty()) {
    return "NIL";
  }
  const std::string parameters =
      part.dispositionFilename.empty()
          ? "NIL"
          : "(\"FILENAME\" " + IMAPString(part.dispositionFilename) + ")";
  return "(" + IMAPString(part.disposition) + " " + parameters + ")";
}

// The body's lines are the part's lines less its header lines, never below zero: 12 lines with 5
// header lines give 7.
std::int64_t BodyLines(const bodyElem& part) {
  return std::max<std::int64_t>(0, std::int64_t{part.nLines} - part.nHeaderLines);
}

}  // namespace

std::string IMAPString(std::string_view text) {
  return NeedsLiteral(text) ? "{" + std::to_string(text.size()) + "}\r\n" + std::string(text)
                            : QuotedString(text);
}

std::string NString(std::string_view text) {
  return text.empty() ? "NIL" : IMAPString(text);
}

std::string IMAPLiteral(std::string_view data) {
  // Unlike IMAPString, any non-empty data becomes a literal, whatever bytes it holds.
  return data.empty() ? "\"\"" : "{" + std::to_string(data.size()) + "}\r\n" + std::string(data);
}

// Address fields gather the addresses of every matching header line, while the other fields keep
// only their first line. A matching CheckRFCKey leaves `value` holding what follows the field
// name.
std::string EnvelopeOf(const std::vector<std::string>& fields) {
  std::array<std::optional<std::string>, kEnvelopeFields.size()> values;
  for (const std::string& field : fields) {
    const std::string line = Unfolded(field);
    for (std::size_t i = kEnvelopeFields.size(); i-- > 0;) {
      std::string_view value = line;
      if (!CheckRFCKey(value, kEnvelopeFields[i].name)) {
        continue;
      }
      if (kEnvelopeFields[i].holdsAddresses) {
        if (!values[i]) {
          values[i].emplace();
        }
        AppendEnvelopeAddresses(*values[i], value);
      } else if (!values[i]) {
        values[i] = std::string(value);
      }
      break;
    }
  }
  // RFC 3501 7.4.2: a missing Sender or Reply-To is the From.
  for (const std::size_t copy : {kSenderField, kReplyToField}) {
    if (!values[copy] || values[copy]->empty()) {
      values[copy] = values[kFromField];
    }
  }
  std::string envelope = "(";
  for (std::size_t i = 0; i < kEnvelopeFields.size(); ++i) {
    envelope += i == 0 ? "" : " ";
    // An address field that is missing or has no entries prints NIL rather than "()".
    if (!values[i] || (kEnvelopeFields[i].holdsAddresses && values[i]->empty())) {
      envelope += "NIL";
    } else if (kEnvelopeFields[i].holdsAddresses) {
      envelope += "(" + *values[i] + ")";
    } else {
      envelope += IMAPString(*values[i]);
    }
  }
  return envelope + ")";
}

std::string BodyStructureOf(const bodyElem& part, const VMessageReader& reader, bool extended) {
  std::string out = "(";
  // A multipart part with no subparts falls through and is written as a single part.
  if (part.isMultipart() && !part.subElements.empty()) {
    for (const auto& child : part.subElements) {
      out += BodyStructureOf(*child, reader, extended);
    }
    out += " " + IMAPString(part.subtype);
    if (extended) {
      out += " " + ParameterList(part) + " " + DispositionOf(part);
    }
    return out + ")";
  }
  out += IMAPString(part.contentType) + " " + IMAPString(part.subtype) + " " + ParameterList(part) +
         " " + NString(part.contentID) + " " + NString(part.description) + " " +
         // RFC 2045 6.1: a part without Content-Transfer-Encoding is 7BIT.
         IMAPString(part.encoding.empty() ? std::string_view("7BIT") : part.encoding) + " " +
         std::to_string(part.partEnd - part.headerEnd);
  if (const bodyElem* embedded = part.embeddedMessage()) {
    const std::optional<std::vector<std::string>> fields =
        ReadHeaderFields(reader, embedded->partBeg);
    out += " " + (fields ? EnvelopeOf(*fields) : std::string("NIL")) + " " +
           BodyStructureOf(*embedded, reader, extended);
  }
  if (part.isText() || part.isMessage()) {
    out += " " + std::to_string(BodyLines(part));
  }
  if (extended) {
    // The MD5 slot is always NIL.
    out += " NIL " + DispositionOf(part);
  }
  return out + ")";
}

// Examples on a single-part message: no numbers give the root with asMessage true; {1} gives the
// root with asMessage false; {2} gives none. With {2,1} the walk picks the second subpart and,
// when that part holds an embedded message, steps into it before taking its part 1.
const bodyElem* FindMIMESection(const bodyElem& root, const std::vector<std::uint32_t>& numbers,
                                bool& asMessage) {
  const bodyElem* part = &root;
  asMessage = true;
  for (const std::uint32_t number : numbers) {
    if (!asMessage && part->embeddedMessage() != nullptr) {
      part = part->embeddedMessage();
      asMessage = true;
    }
    if (part->isMultipart() && !part->subElements.empty()) {
      if (number > part->subElements.size()) {
        return nullptr;
      }
      part = part->subElements[number - 1].get();
    } else if (!asMessage || number != 1) {
      return nullptr;  // a single-part message has only part 1, its body
    }
    asMessage = false;
  }
  return part;
}

// Continuation lines follow the choice made for their field line, and a continuation line that
// comes before any field line is dropped. Reading stops at the first empty line, and one CR LF is
// always appended: fields {"Subject"} on "Subject: a\r\n b\r\n\r\n" give "Subject: a\r\n
// b\r\n\r\n".
std::string SelectHeaders(std::string_view header, const std::vector<std::string>& fields,
                          bool excluding) {
  std::string chosen;
  bool taken = false;
  for (std::size_t start = 0; start < header.size();) {
    std::size_t end = header.find("\r\n", start);
    end = end == std::string_view::npos ? header.size() : end + 2;
    const std::string_view line = header.substr(start, end - start);
    start = end;
    if (line == "\r\n") {
      break;
    }
    // `line` is never empty here, because `start` was below the header size when it was cut.
    if (line[0] != ' ' && line[0] != '\t') {
      taken = std::any_of(fields.begin(), fields.end(), [line](const std::string& field) {
                return HasRFCKey(line, field);
              }) != excluding;
    }
    if (taken) {
      chosen += line;
    }
  }
  return chosen + "\r\n";
}
