// FETCH and SEARCH at the command level: the message attributes a client needs to list and
// read whole messages (flags, UID, size, internal date, the whole text, its header or its
// body, chosen header fields) and searches by flags and sets. Message structure comes later.

#include "access/VIMAPInput.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "access/VIMAPSyntax.h"
#include "core/VLock.h"
#include "core/VUtilities_Text.h"
#include "mailbox/VMailbox.h"
#include "queue/VRFC822.h"

namespace {

enum class VFetchKind { kFlags, kUID, kSize, kInternalDate, kWhole, kHeader, kHeaderFields, kText };

struct VFetchItem {
  VFetchItem(VFetchKind itemKind, std::string itemName, bool itemSetsSeen = false)
      : kind(itemKind), name(std::move(itemName)), setsSeen(itemSetsSeen) {}

  VFetchKind kind;
  std::string name;  // as the response names it
  bool setsSeen = false;
  std::vector<std::string> fields;  // of HEADER.FIELDS
  bool excludeFields = false;       // HEADER.FIELDS.NOT: every field but these
};

bool NamesOneOf(std::string_view line, const std::vector<std::string>& fields) {
  const std::string_view name = line.substr(0, line.find(':'));
  return std::any_of(fields.begin(), fields.end(),
                     [&](const std::string& field) { return EqualStringsNoCase(field, name); });
}

// The header fields an item chooses, each with its continuation lines, and the blank line.
std::string ChosenFields(std::string_view header, const VFetchItem& item) {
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
    if (line[0] != ' ' && line[0] != '\t') {
      taken = NamesOneOf(line, item.fields) != item.excludeFields;
    }
    if (taken) {
      chosen += line;
    }
  }
  return chosen + "\r\n";
}

// The part of the stored text an item asks for.
std::string PartOf(std::string_view text, const VFetchItem& item) {
  const std::size_t blank = text.find("\r\n\r\n");
  const std::size_t headerEnd = blank == std::string_view::npos ? text.size() : blank + 4;
  if (item.kind == VFetchKind::kHeader) {
    return std::string(text.substr(0, headerEnd));
  }
  if (item.kind == VFetchKind::kHeaderFields) {
    return ChosenFields(text.substr(0, headerEnd), item);
  }
  if (item.kind == VFetchKind::kText) {
    return std::string(text.substr(headerEnd));
  }
  return std::string(text);
}

// "(name ...)" of HEADER.FIELDS, into the item and its response name.
bool ReadFieldList(VIMAPScanner& scanner, VFetchItem& item) {
  if (!scanner.checkSymbol('(')) {
    return false;
  }
  while (!scanner.checkSymbol(')')) {
    const std::optional<std::string> field = scanner.readAString();
    if (!field || field->empty()) {
      return false;
    }
    item.fields.push_back(UpperCased(*field));
  }
  if (item.fields.empty()) {
    return false;
  }
  item.name = std::string("BODY[HEADER.FIELDS") + (item.excludeFields ? ".NOT" : "") + " (";
  for (std::size_t i = 0; i < item.fields.size(); ++i) {
    item.name += (i == 0 ? "" : " ") + AString(item.fields[i]);
  }
  item.name += ")]";
  return true;
}

// "BODY[...]" and "BODY.PEEK[...]" after the name: the section, then "]".
std::optional<VFetchItem> ReadBodySection(VIMAPScanner& scanner, bool peek) {
  if (!scanner.checkSymbolHere('[')) {
    return std::nullopt;
  }
  VFetchItem item{VFetchKind::kWhole, "BODY[]", !peek};
  const bool excludeFields = scanner.checkKey("HEADER.FIELDS.NOT");
  if (excludeFields || scanner.checkKey("HEADER.FIELDS")) {
    item = VFetchItem{VFetchKind::kHeaderFields, "", !peek};
    item.excludeFields = excludeFields;
    if (!ReadFieldList(scanner, item)) {
      return std::nullopt;
    }
  } else if (scanner.checkKey("HEADER")) {
    item = VFetchItem{VFetchKind::kHeader, "BODY[HEADER]", !peek};
  } else if (scanner.checkKey("TEXT")) {
    item = VFetchItem{VFetchKind::kText, "BODY[TEXT]", !peek};
  }
  if (!scanner.checkSymbolHere(']')) {
    return std::nullopt;
  }
  return item;
}

bool ReadFetchItem(VIMAPScanner& scanner, std::vector<VFetchItem>& items) {
  if (scanner.checkKey("FLAGS")) {
    items.push_back({VFetchKind::kFlags, "FLAGS"});
  } else if (scanner.checkKey("UID")) {
    items.push_back({VFetchKind::kUID, "UID"});
  } else if (scanner.checkKey("INTERNALDATE")) {
    items.push_back({VFetchKind::kInternalDate, "INTERNALDATE"});
  } else if (scanner.checkKey("RFC822.SIZE")) {
    items.push_back({VFetchKind::kSize, "RFC822.SIZE"});
  } else if (scanner.checkKey("RFC822.HEADER")) {
    items.push_back({VFetchKind::kHeader, "RFC822.HEADER"});
  } else if (scanner.checkKey("RFC822.TEXT")) {
    items.push_back({VFetchKind::kText, "RFC822.TEXT", true});
  } else if (scanner.checkKey("RFC822")) {
    items.push_back({VFetchKind::kWhole, "RFC822", true});
  } else if (scanner.checkKey("FAST")) {
    items.push_back({VFetchKind::kFlags, "FLAGS"});
    items.push_back({VFetchKind::kInternalDate, "INTERNALDATE"});
    items.push_back({VFetchKind::kSize, "RFC822.SIZE"});
  } else {
    const bool peek = scanner.checkKey("BODY.PEEK");
    if (!peek && !scanner.checkKey("BODY")) {
      return false;
    }
    const std::optional<VFetchItem> item = ReadBodySection(scanner, peek);
    if (!item) {
      return false;
    }
    items.push_back(*item);
  }
  return true;
}

std::optional<std::vector<VFetchItem>> ReadFetchItems(VIMAPScanner& scanner) {
  std::vector<VFetchItem> items;
  if (scanner.checkSymbol('(')) {
    while (!scanner.checkSymbol(')')) {
      if (!ReadFetchItem(scanner, items)) {
        return std::nullopt;
      }
    }
  } else if (!ReadFetchItem(scanner, items)) {
    return std::nullopt;
  }
  if (!scanner.atEnd() || items.empty()) {
    return std::nullopt;
  }
  return items;
}

}  // namespace

void VIMAPInput::fetchCommand(VIMAPScanner& scanner, bool uids) {
  if (!checkSelected()) {
    return;
  }
  const std::optional<VIMAPSequenceSet> set = scanner.readSequenceSet();
  std::optional<std::vector<VFetchItem>> items = set ? ReadFetchItems(scanner) : std::nullopt;
  if (!items) {
    sendBad(tSyntaxError);
    return;
  }
  if (uids && std::none_of(items->begin(), items->end(),
                           [](const VFetchItem& i) { return i.kind == VFetchKind::kUID; })) {
    items->insert(items->begin(), {VFetchKind::kUID, "UID"});
  }
  std::vector<std::size_t> indexes;
  {
    VSharedGuard shared(mailbox_->lock());
    indexes = resolveSet(*set, uids);
  }
  bool removed = false;
  std::vector<std::int32_t> nowSeen;
  for (const std::size_t index : indexes) {
    std::string data;
    {
      VSharedGuard shared(mailbox_->lock());
      const messageView& entry = theView_->seenMessages[index];
      const bool gone = entry.deleted != 0;
      removed = removed || gone;
      std::optional<std::string> text;
      bool addSeen = false;
      for (const VFetchItem& item : *items) {
        addSeen = addSeen || (item.setsSeen && !gone && (entry.flags & kSeen) == 0);
      }
      std::string flags = FlagList(
          gone ? messageFlags{0} : static_cast<messageFlags>(entry.flags | (addSeen ? kSeen : 0)));
      bool flagsSent = false;
      for (const VFetchItem& item : *items) {
        if (gone && item.kind != VFetchKind::kUID && item.kind != VFetchKind::kFlags) {
          continue;
        }
        data += data.empty() ? "" : " ";
        data += item.name + " ";
        switch (item.kind) {
          case VFetchKind::kFlags:
            data += flags;
            flagsSent = true;
            break;
          case VFetchKind::kUID:
            data += std::to_string(entry.theID);
            break;
          case VFetchKind::kSize:
            data += std::to_string(mailbox_->getMessageSize(entry.theID));
            break;
          case VFetchKind::kInternalDate:
            PutIMAPDateInBuffer(entry.internalDate, 0, data);
            break;
          default:
            if (!text) {
              text = mailbox_->readMessage(entry.theID, 0, UINT64_MAX).value_or(std::string());
            }
            const std::string part = PartOf(*text, item);
            data += "{" + std::to_string(part.size()) + "}\r\n";
            data += part;
        }
      }
      if (addSeen) {
        nowSeen.push_back(entry.theID);
        if (!flagsSent) {
          data += " FLAGS " + flags;
        }
      }
    }
    if (!send(ResponseLine("", static_cast<std::int64_t>(index + 1), "FETCH", "(" + data + ")"))) {
      return;
    }
  }
  if (!nowSeen.empty()) {
    mailbox_->updateMessageFlags(kSeen, 1, nowSeen, theView_);
  }
  if (!reportMailboxUpdates(false)) {
    return;
  }
  removed ? sendNo(tSomeExpunged) : sendOK();
}

void VIMAPInput::searchCommand(VIMAPScanner& scanner, bool uids) {
  if (!checkSelected()) {
    return;
  }
  using VKey = std::function<bool(std::size_t index, const messageView&)>;
  std::vector<VKey> keys;
  auto flagKey = [](messageFlags flag, bool set) {
    return VKey(
        [flag, set](std::size_t, const messageView& e) { return ((e.flags & flag) != 0) == set; });
  };
  struct VFlagKey {
    const char* name;
    messageFlags flag;
    bool set;
  };
  static constexpr VFlagKey kFlagKeys[] = {
      {"ANSWERED", kAnswered, true},   {"UNANSWERED", kAnswered, false},
      {"DELETED", kDeleted, true},     {"UNDELETED", kDeleted, false},
      {"DRAFT", kDraft, true},         {"UNDRAFT", kDraft, false},
      {"FLAGGED", kFlagged, true},     {"UNFLAGGED", kFlagged, false},
      {"SEEN", kSeen, true},           {"UNSEEN", kSeen, false},
      {"RECENT", kMarkedRecent, true}, {"OLD", kMarkedRecent, false},
  };
  const std::uint32_t largestUID =
      theView_->seenMessages.empty()
          ? 0
          : static_cast<std::uint32_t>(theView_->seenMessages.back().theID);
  const auto count = static_cast<std::uint32_t>(theView_->seenMessages.size());
  while (!scanner.atEnd()) {
    if (scanner.checkKey("ALL")) {
      continue;
    }
    if (scanner.checkKey("NEW")) {
      keys.push_back(flagKey(kMarkedRecent, true));
      keys.push_back(flagKey(kSeen, false));
      continue;
    }
    bool matched = false;
    for (const VFlagKey& key : kFlagKeys) {
      if (scanner.checkKey(key.name)) {
        keys.push_back(flagKey(key.flag, key.set));
        matched = true;
        break;
      }
    }
    if (matched) {
      continue;
    }
    const bool byUID = scanner.checkKey("UID");
    const std::optional<VIMAPSequenceSet> set = scanner.readSequenceSet();
    if (!set) {
      sendBad(tSyntaxError);
      return;
    }
    keys.push_back([set = *set, byUID, largestUID, count](std::size_t index, const messageView& e) {
      return byUID ? set.contains(static_cast<std::uint32_t>(e.theID), largestUID)
                   : set.contains(static_cast<std::uint32_t>(index + 1), count);
    });
  }
  std::string line = "* SEARCH";
  {
    VSharedGuard shared(mailbox_->lock());
    for (std::size_t index = 0; index < theView_->seenMessages.size(); ++index) {
      const messageView& entry = theView_->seenMessages[index];
      if (entry.deleted == 0 &&
          std::all_of(keys.begin(), keys.end(), [&](const VKey& k) { return k(index, entry); })) {
        line += " " + std::to_string(uids ? static_cast<std::int64_t>(entry.theID)
                                          : static_cast<std::int64_t>(index + 1));
      }
    }
  }
  if (send(line + "\r\n") && reportMailboxUpdates(false)) {
    sendOK();
  }
}
