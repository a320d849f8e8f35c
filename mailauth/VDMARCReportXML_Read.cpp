// Reading a DMARC aggregate report through libxml2. The parser runs with network access off,
// entities left unexpanded and no DTD loaded; besides, any document type declaration or
// entity declaration stops the parse at once (a DTD has no place in a report, and refusing it
// outright leaves no room for entity expansion bombs). libxml2's own depth limit (no
// XML_PARSE_HUGE) bounds the nesting. Errors go to a handler of the parse, never to stderr.
// Elements are matched by local name: the reports of some receivers carry a namespace.

#include "mailauth/VDMARCReportXML.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "core/VIPAddress.h"

namespace {

constexpr std::size_t kTextMax = 255;               // any one value kept
constexpr std::size_t kResultsMax = 20;             // DKIM or SPF results kept per record
constexpr std::size_t kListMax = 20;                // errors and reasons kept
constexpr std::int64_t kLatestTime = 253402300799;  // 9999-12-31T23:59:59Z

struct ParseGuard {
  bool declaration = false;  // a DTD or an entity declaration was seen
};

void RefuseDeclaration(void* context) {
  const auto parser = static_cast<xmlParserCtxtPtr>(context);
  static_cast<ParseGuard*>(parser->_private)->declaration = true;
  xmlStopParser(parser);
}

void OnSubset(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  RefuseDeclaration(context);
}

void OnEntityDecl(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  RefuseDeclaration(context);
}

void IgnoreError(void*, xmlErrorPtr) {}

struct ParserFree {
  void operator()(xmlParserCtxtPtr parser) const { xmlFreeParserCtxt(parser); }
};
struct DocumentFree {
  void operator()(xmlDocPtr document) const { xmlFreeDoc(document); }
};

bool Named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE &&
         xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name)) != 0;
}

const xmlNode* Child(const xmlNode* parent, const char* name) {
  for (const xmlNode* node = parent != nullptr ? parent->children : nullptr; node != nullptr;
       node = node->next) {
    if (Named(node, name)) {
      return node;
    }
  }
  return nullptr;
}

std::vector<const xmlNode*> Children(const xmlNode* parent, const char* name) {
  std::vector<const xmlNode*> found;
  for (const xmlNode* node = parent != nullptr ? parent->children : nullptr; node != nullptr;
       node = node->next) {
    if (Named(node, name)) {
      found.push_back(node);
    }
  }
  return found;
}

// The element's text, blanks around removed, control characters made blanks, cut at kTextMax.
std::string Text(const xmlNode* node) {
  std::string text;
  for (const xmlNode* part = node != nullptr ? node->children : nullptr; part != nullptr;
       part = part->next) {
    if ((part->type == XML_TEXT_NODE || part->type == XML_CDATA_SECTION_NODE) &&
        part->content != nullptr) {
      text += reinterpret_cast<const char*>(part->content);
      if (text.size() > 4 * kTextMax) {
        break;
      }
    }
  }
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {};
  }
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1).substr(0, kTextMax);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      c = ' ';
    }
  }
  return text;
}

std::string Text(const xmlNode* parent, const char* name) {
  return Text(Child(parent, name));
}

// The text of a required element; throws the path when it is missing or empty.
std::string Required(const xmlNode* parent, const char* name, const char* path) {
  std::string text = Text(Child(parent, name));
  if (text.empty()) {
    throw std::invalid_argument(std::string("no ") + path);
  }
  return text;
}

template <typename Number>
Number NumberOf(const std::string& text, const char* path) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument(std::string(path) + " is not a number: " + text);
  }
  return value;
}

void ReadMetadata(const xmlNode* feedback, VDMARCAggregateReport& report) {
  const xmlNode* metadata = Child(feedback, "report_metadata");
  if (metadata == nullptr) {
    throw std::invalid_argument("no report_metadata");
  }
  report.orgName = Required(metadata, "org_name", "report_metadata/org_name");
  report.email = Text(metadata, "email");
  report.extraContactInfo = Text(metadata, "extra_contact_info");
  report.reportID = Required(metadata, "report_id", "report_metadata/report_id");
  const xmlNode* range = Child(metadata, "date_range");
  report.begin = NumberOf<std::int64_t>(Required(range, "begin", "date_range/begin"), "begin");
  report.end = NumberOf<std::int64_t>(Required(range, "end", "date_range/end"), "end");
  if (report.begin < 0 || report.begin > kLatestTime || report.end < report.begin ||
      report.end > kLatestTime) {
    throw std::invalid_argument("date_range is not a range of times");
  }
  for (const xmlNode* error : Children(metadata, "error")) {
    if (report.errors.size() < kListMax) {
      report.errors.push_back(Text(error));
    }
  }
}

void ReadPolicy(const xmlNode* feedback, VDMARCPublishedPolicy& policy) {
  const xmlNode* published = Child(feedback, "policy_published");
  if (published == nullptr) {
    throw std::invalid_argument("no policy_published");
  }
  policy.domain = Required(published, "domain", "policy_published/domain");
  if (std::string adkim = Text(published, "adkim"); !adkim.empty()) {
    policy.adkim = std::move(adkim);
  }
  if (std::string aspf = Text(published, "aspf"); !aspf.empty()) {
    policy.aspf = std::move(aspf);
  }
  if (std::string p = Text(published, "p"); !p.empty()) {
    policy.p = std::move(p);
  }
  policy.sp = Text(published, "sp");
  if (const std::string pct = Text(published, "pct"); !pct.empty()) {
    policy.pct = NumberOf<int>(pct, "policy_published/pct");
  }
  policy.fo = Text(published, "fo");
}

void ReadResults(const xmlNode* results, const char* name, const char* selectorOrScope,
                 std::vector<VDMARCAuthResult>& out) {
  for (const xmlNode* result : Children(results, name)) {
    if (out.size() < kResultsMax) {
      out.push_back(
          {Text(result, "domain"), Text(result, selectorOrScope), Text(result, "result")});
    }
  }
}

VDMARCReportRow ReadRecord(const xmlNode* record) {
  const xmlNode* row = Child(record, "row");
  if (row == nullptr) {
    throw std::invalid_argument("a record has no row");
  }
  VDMARCReportRow out;
  const std::string source = Required(row, "source_ip", "row/source_ip");
  const std::optional<VIPAddress> address = VIPAddress::Parse(source);
  if (!address) {
    throw std::invalid_argument("row/source_ip is not an address: " + source);
  }
  out.sourceIP = address->text();
  out.count = NumberOf<std::uint64_t>(Required(row, "count", "row/count"), "row/count");
  const xmlNode* evaluated = Child(row, "policy_evaluated");
  if (evaluated == nullptr) {
    throw std::invalid_argument("no row/policy_evaluated");
  }
  out.disposition = Required(evaluated, "disposition", "policy_evaluated/disposition");
  out.dkimAligned = Text(evaluated, "dkim");
  out.spfAligned = Text(evaluated, "spf");
  for (const xmlNode* reason : Children(evaluated, "reason")) {
    if (out.reasons.size() < kListMax) {
      out.reasons.push_back(Text(reason, "type"));
    }
  }
  const xmlNode* identifiers = Child(record, "identifiers");
  out.headerFrom = Required(identifiers, "header_from", "identifiers/header_from");
  out.envelopeFrom = Text(identifiers, "envelope_from");
  out.envelopeTo = Text(identifiers, "envelope_to");
  const xmlNode* results = Child(record, "auth_results");
  ReadResults(results, "dkim", "selector", out.dkim);
  ReadResults(results, "spf", "scope", out.spf);
  return out;
}

VDMARCAggregateReport ReadFeedback(const xmlNode* feedback) {
  VDMARCAggregateReport report;
  ReadMetadata(feedback, report);
  ReadPolicy(feedback, report.policy);
  for (const xmlNode* node = feedback->children; node != nullptr; node = node->next) {
    if (Named(node, "record")) {
      if (report.rows.size() >= VDMARCReportXML::kRowsMax) {
        throw std::invalid_argument("more than " + std::to_string(VDMARCReportXML::kRowsMax) +
                                    " records");
      }
      report.rows.push_back(ReadRecord(node));
    }
  }
  return report;
}

std::string LastError(xmlParserCtxtPtr parser) {
  const xmlError* error = xmlCtxtGetLastError(parser);
  if (error == nullptr || error->message == nullptr) {
    return "not well-formed XML";
  }
  std::string text = error->message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return "not well-formed XML (line " + std::to_string(error->line) + "): " + text;
}

}  // namespace

VResult<VDMARCAggregateReport> VDMARCReportXML::Read(std::string_view xml) {
  if (xml.size() > kDocumentMax) {
    return VStatus::Error("the report is larger than " + std::to_string(kDocumentMax) + " bytes");
  }
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  const std::unique_ptr<xmlParserCtxt, ParserFree> parser(xmlNewParserCtxt());
  if (parser == nullptr || parser->sax == nullptr) {
    return VStatus::Error("the XML parser cannot be made");
  }
  ParseGuard guard;
  parser->_private = &guard;
  parser->sax->internalSubset = OnSubset;
  parser->sax->externalSubset = OnSubset;
  parser->sax->entityDecl = OnEntityDecl;
  parser->sax->serror = IgnoreError;
  const std::unique_ptr<xmlDoc, DocumentFree> document(xmlCtxtReadMemory(
      parser.get(), xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA));
  if (guard.declaration) {
    return VStatus::Error("the report declares a DTD or entities");
  }
  if (document == nullptr || parser->wellFormed == 0) {
    return VStatus::Error(LastError(parser.get()));
  }
  if (document->intSubset != nullptr || document->extSubset != nullptr) {
    return VStatus::Error("the report declares a DTD or entities");
  }
  const xmlNode* root = xmlDocGetRootElement(document.get());
  if (root == nullptr || !Named(root, "feedback")) {
    return VStatus::Error("not a DMARC report: the root element is not \"feedback\"");
  }
  try {
    return ReadFeedback(root);
  } catch (const std::invalid_argument& e) {
    return VStatus::Error(std::string("not a DMARC report: ") + e.what());
  }
}
