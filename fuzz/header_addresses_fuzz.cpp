// The header address reader that DMARC, the sender checks, signing and IMAP's ENVELOPE share:
// any bytes give a list (complete or not) and nothing crashes; every mailbox has a local part
// and parts within their limits; a domain is a literal or atoms joined by single dots, and no
// '%' or '!' appears in a part unless the text held one (no host is folded into a local part);
// groups open and close in turn; and the list written back as a header value (with a source
// route in front of each address for odd-sized inputs, which the reader must drop) reads as
// the same list.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/VText.h"
#include "fuzz/VFuzzCheck.h"
#include "queue/VRFC822.h"

namespace {

bool IsAtomText(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') ||
         (c != '\0' && std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos);
}

// A literal, or non-empty runs of atom characters joined by single dots.
bool IsDomainShape(std::string_view domain) {
  if (domain.starts_with('[')) {
    return domain.size() >= 2 && domain.ends_with(']');
  }
  bool labelStart = true;
  for (const char c : domain) {
    if (c == '.') {
      if (labelStart) {
        return false;
      }
      labelStart = true;
    } else if (IsAtomText(c)) {
      labelStart = false;
    } else {
      return false;
    }
  }
  return !labelStart;
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out + "\"";
}

std::string Written(const VHeaderAddressList& list, bool withRoutes) {
  std::string value;
  bool afterGroupStart = false;
  for (const VListedAddress& entry : list.entries) {
    if (entry.kind == VListedAddress::Kind::kGroupEnd) {
      value += ";";
      afterGroupStart = false;
      continue;
    }
    value += value.empty() || afterGroupStart ? " " : ", ";
    afterGroupStart = entry.kind == VListedAddress::Kind::kGroupStart;
    if (afterGroupStart) {
      value += Quoted(entry.name) + ":";
      continue;
    }
    value += entry.name.empty() ? "" : Quoted(entry.name) + " ";
    value += withRoutes ? "<@relay.example,@[192.0.2.1]:" : "<";
    value += entry.localPart + (entry.domain.empty() ? "" : "@" + entry.domain) + ">";
  }
  return value;
}

bool SameEntries(const VHeaderAddressList& a, const VHeaderAddressList& b) {
  if (a.entries.size() != b.entries.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const VListedAddress& x = a.entries[i];
    const VListedAddress& y = b.entries[i];
    if (x.kind != y.kind || x.name != y.name || x.localPart != y.localPart ||
        x.domain != y.domain) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = FuzzText(data, size);
  const VHeaderAddressList list = ReadAddressList(text);
  const bool textHasPercent = text.find('%') != std::string_view::npos;
  const bool textHasBang = text.find('!') != std::string_view::npos;

  bool inGroup = false;
  for (const VListedAddress& entry : list.entries) {
    FuzzCheck(entry.name.size() <= kDisplayNameMax, "a name longer than its limit", text);
    switch (entry.kind) {
      case VListedAddress::Kind::kGroupStart:
        FuzzCheck(!inGroup && !entry.name.empty(), "a nested or nameless group", text);
        inGroup = true;
        break;
      case VListedAddress::Kind::kGroupEnd:
        FuzzCheck(inGroup, "a group closed that was not open", text);
        inGroup = false;
        break;
      case VListedAddress::Kind::kMailbox:
        FuzzCheck(!entry.localPart.empty() && entry.localPart.size() <= kAddressStringMax &&
                      entry.domain.size() <= kAddressStringMax,
                  "a local part missing or a part longer than an address", text);
        FuzzCheck(entry.domain.empty() || IsDomainShape(entry.domain),
                  "a domain that is neither a literal nor dotted atoms", entry.domain);
        for (const std::string* part : {&entry.localPart, &entry.domain}) {
          FuzzCheck(textHasPercent || part->find('%') == std::string::npos,
                    "a '%' the text did not hold: a host folded in", text);
          FuzzCheck(textHasBang || part->find('!') == std::string::npos,
                    "a '!' the text did not hold: a host folded in", text);
        }
        break;
    }
  }
  FuzzCheck(!inGroup, "a group left open", text);

  const std::string written = Written(list, size % 2 == 1);
  const VHeaderAddressList again = ReadAddressList(written);
  FuzzCheck(again.complete, "the list written back does not read", written);
  FuzzCheck(SameEntries(list, again), "the list written back reads as another list", written);
  return 0;
}
