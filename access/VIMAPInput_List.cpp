// LIST and LSUB, with LIST-EXTENDED (RFC 5258: selection options, several patterns, return
// options), LIST-STATUS (RFC 5819) and the SPECIAL-USE options (RFC 6154).

#include "access/VIMAPInput.h"

#include <algorithm>

#include "access/VIMAPSyntax.h"
#include "accounts/VAccount.h"
#include "core/VUtilities_Text.h"
#include "mailbox/VMailboxNames.h"

namespace {

// References this long or longer leave no room for the names below them.
constexpr std::size_t kReferenceMax = 194;
// Patterns of one LIST; more is no client's need.
constexpr std::size_t kPatternsMax = 100;

// A LIST command's options as the client gave them.
struct VListOptions {
  // Set by the selection option SUBSCRIBED; listCommand then takes its names from the subscription
  // list instead of the account's mailboxes, and marks them \Subscribed.
  bool subscribed = false;      // selection SUBSCRIBED
  bool recursiveMatch = false;  // selection RECURSIVEMATCH
  bool specialUse = false;      // selection SPECIAL-USE
  // Set by RETURN (SUBSCRIBED): the names still come from the account's mailboxes, and only the
  // \Subscribed attribute is added to those in the subscription list.
  bool returnSubscribed = false;
  std::vector<std::string> statusItems;  // return STATUS (...)
  // Set only after a STATUS return option with at least one item; listCommand then checks the
  // items against the known STATUS items and answers BAD if any is unknown.
  bool returnStatus = false;
};

// "(" atom* ")" after the opening parenthesis was read; each word in upper case.
bool ReadOptionWords(VIMAPScanner& scanner, std::vector<std::string>& words) {
  // The loop ends at ')', which checkSymbol consumes; anything that is not an atom, such as end of
  // input in "(SUBSCRIBED", fails. Words are appended to `words`, not replacing it, so
  // ReadReturnOptions can gather the STATUS items straight into options.statusItems.
  while (!scanner.checkSymbol(')')) {
    const std::optional<std::string> word = scanner.readAtom();
    if (!word) {
      return false;
    }
    words.push_back(UpperCased(*word));
  }
  return true;
}

// Reads the selection options after the opening '(' was consumed. "()" gives no words and passes.
// REMOTE is accepted and changes nothing. Any other unknown word, such as "(BOGUS)", fails.
bool ReadSelectionOptions(VIMAPScanner& scanner, VListOptions& options) {
  std::vector<std::string> words;
  if (!ReadOptionWords(scanner, words)) {
    return false;
  }
  for (const std::string& word : words) {
    if (word == "SUBSCRIBED") {
      options.subscribed = true;
    } else if (word == "RECURSIVEMATCH") {
      options.recursiveMatch = true;
    } else if (word == "SPECIAL-USE") {
      options.specialUse = true;
    } else if (word != "REMOTE") {
      return false;  // RFC 5258 3: an unknown selection option is an error
    }
  }
  // RECURSIVEMATCH alone means nothing (RFC 5258 3.1).
  return !options.recursiveMatch || options.subscribed || options.specialUse;
}

// Unlike the selection options, unknown return words are skipped. STATUS must be followed by a
// parenthesized, non-empty list, so "RETURN (STATUS ())" and "RETURN STATUS" both fail. A second
// STATUS adds its items to the first one's.
bool ReadReturnOptions(VIMAPScanner& scanner, VListOptions& options) {
  while (!scanner.checkSymbol(')')) {
    const std::optional<std::string> word = scanner.readAtom();
    if (!word) {
      return false;
    }
    if (EqualStringsNoCase(*word, "STATUS")) {
      if (!scanner.checkSymbol('(') || !ReadOptionWords(scanner, options.statusItems) ||
          options.statusItems.empty()) {
        return false;
      }
      options.returnStatus = true;
    } else if (EqualStringsNoCase(*word, "SUBSCRIBED")) {
      options.returnSubscribed = true;
    }
    // CHILDREN and SPECIAL-USE are returned anyway; unknown ones are ignored (RFC 5258 3).
  }
  return true;
}

}  // namespace

// The subscription list is read in its stored order, which is also the order LSUB uses. A missing
// option, or one that is not an array, gives an empty list. Entries that are not strings are
// skipped.
std::vector<std::string> VIMAPInput::subscriptions() const {
  std::vector<std::string> names;
  const VSettingsArray* list = nullptr;
  if (userAccount_->options()->getArrayOption(list, keySubscription) && list != nullptr) {
    for (const VSettingsValue& value : *list) {
      if (value.asString() != nullptr) {
        names.push_back(*value.asString());
      }
    }
  }
  return names;
}

// A reference longer than kReferenceMax, or a listing the account refuses, sets badReference and
// returns nothing. badReference is only ever set to true, never cleared. A listed name ending in
// '/' is a folder: it loses the slash and is returned as not selectable. For example, reference
// "work" and listed "2024" give ("work/2024", true).
std::vector<std::pair<std::string, bool>> VIMAPInput::matchingMailboxes(
    const std::string& reference, const std::string& pattern, bool& badReference) const {
  std::vector<std::pair<std::string, bool>> found;
  const std::optional<std::vector<std::string>> names =
      reference.size() > kReferenceMax ? std::nullopt
                                       : userAccount_->listMailboxes(pattern, reference);
  if (!names) {
    badReference = true;
    return found;
  }
  for (std::string name : *names) {
    const bool folderOnly = !name.empty() && name.back() == '/';
    if (folderOnly) {
      name.pop_back();
    }
    found.emplace_back(reference.empty() ? name : reference + "/" + name, !folderOnly);
  }
  return found;
}

void VIMAPInput::listCommand(VIMAPScanner& scanner, bool subscribed) {
  if (!checkLogin()) {
    return;
  }
  VListOptions options;
  // Only LIST reads selection options. For LSUB a '(' is left for readMailboxName, and the command
  // ends in BAD, as the test's "LSUB (SUBSCRIBED)" shows.
  const bool extended = !subscribed && scanner.checkSymbol('(');
  if (extended && !ReadSelectionOptions(scanner, options)) {
    sendBad(tSyntaxError);
    return;
  }
  std::optional<std::string> reference = scanner.readMailboxName();
  std::vector<std::string> patterns;
  // Only LIST takes several patterns in parentheses. A token that is not a pattern, or a pattern
  // beyond kPatternsMax, gives BAD. "()" leaves the list empty, and the check below rejects it.
  if (reference && !subscribed && scanner.checkSymbol('(')) {
    while (!scanner.checkSymbol(')')) {
      const std::optional<std::string> pattern = scanner.readMailboxPattern();
      if (!pattern || patterns.size() >= kPatternsMax) {
        sendBad(tSyntaxError);
        return;
      }
      patterns.push_back(*pattern);
    }
  } else if (const std::optional<std::string> pattern =
                 reference ? scanner.readMailboxPattern() : std::nullopt) {
    patterns.push_back(*pattern);
  }
  // RETURN must be followed by a parenthesized list of return options.
  if (!subscribed && scanner.checkKey("RETURN") &&
      (!scanner.checkSymbol('(') || !ReadReturnOptions(scanner, options))) {
    sendBad(tSyntaxError);
    return;
  }
  // The STATUS items are checked here, against the same list STATUS uses, so "RETURN (STATUS
  // (BOGUS))" is BAD rather than NO.
  if (!reference || patterns.empty() || !scanner.atEnd() ||
      (options.returnStatus && !StatusItemsKnown(options.statusItems))) {
    sendBad(tSyntaxError);
    return;
  }
  if (!reference->empty() && reference->back() == '/') {
    reference->pop_back();
  }
  const std::string_view keyword = subscribed ? "LSUB" : "LIST";
  // Only LIST answers the empty pattern with the delimiter and the root "". LSUB goes on and
  // matches "" against the subscriptions.
  if (patterns.size() == 1 && patterns.front().empty() && !subscribed) {
    // The hierarchy delimiter query.
    if (send(ResponseLine("", -1, keyword, "(\\Noselect) \"/\" \"\""))) {
      sendOK();
    }
    return;
  }
  // The account's options are read only when a branch below uses the subscriptions.
  const std::vector<std::string> subscribedNames =
      subscribed || options.subscribed || options.returnSubscribed ? subscriptions()
                                                                   : std::vector<std::string>();
  const auto isSubscribed = [&subscribedNames](std::string_view name) {
    return std::find(subscribedNames.begin(), subscribedNames.end(), name) != subscribedNames.end();
  };
  // Each name once, in the order first found.
  struct VListed {
    std::string name;
    bool selectable;
    bool exists;
  };
  std::vector<VListed> names;
  std::vector<std::string> childInfo;  // RECURSIVEMATCH: parents listed for their children
  // Duplicates are found by a linear search, and the first entry is kept, so a name matched by
  // several patterns keeps its first attributes and place.
  const auto addName = [&names](std::string name, bool selectable, bool exists) {
    if (std::none_of(names.begin(), names.end(),
                     [&](const VListed& n) { return n.name == name; })) {
      names.push_back({std::move(name), selectable, exists});
    }
  };
  // A name from the subscriptions, which need not exist.
  const auto addSubscribed = [&](const std::string& name) {
    bool isFolder = false;
    const bool found = userAccount_->mailboxExists(name, &isFolder);
    addName(name, found && !isFolder, found);
  };
  for (const std::string& pattern : patterns) {
    const std::string full = reference->empty() ? pattern : *reference + "/" + pattern;
    // Subscription listing matches the joined reference and pattern with CheckAgainstSample. The
    // mailbox branch instead passes reference and pattern apart to matchingMailboxes.
    if (subscribed || options.subscribed) {
      for (const std::string& name : subscribedNames) {
        if (CheckAgainstSample(name, full)) {
          addSubscribed(name);
        }
      }
      if (options.recursiveMatch) {
        // A name that matches, is not subscribed itself, but has a subscribed name below.
        for (const std::string& name : subscribedNames) {
          // Walks the slashes from last to first, stopping before a leading slash so no empty
          // parent is formed. For example, "Fruit/Banana/x" yields "Fruit/Banana", then "Fruit".
          // In the test, subscribed "Fruit/Peach" yields "Fruit", which matches "%" and is not
          // itself subscribed.
          for (std::size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0;
               slash = name.rfind('/', slash - 1)) {
            const std::string parent = name.substr(0, slash);
            // childInfo makes each parent appear once, even when several subscribed names lie
            // below it.
            if (CheckAgainstSample(parent, full) && !isSubscribed(parent) &&
                std::find(childInfo.begin(), childInfo.end(), parent) == childInfo.end()) {
              childInfo.push_back(parent);
              addSubscribed(parent);
            }
          }
        }
      }
      // The subscription branch never consults the account's mailbox listing.
      continue;
    }
    bool badReference = false;
    for (auto& [name, selectable] : matchingMailboxes(*reference, pattern, badReference)) {
      addName(std::move(name), selectable, true);
    }
    // Names gathered for earlier patterns are dropped, since the whole command is answered with
    // NO.
    if (badReference) {
      sendNo(tBadReference);
      return;
    }
  }
  std::string lines;
  for (const auto& [name, selectable, exists] : names) {
    // With SPECIAL-USE, only selectable names that have a special use are kept, plus the
    // RECURSIVEMATCH parents. In the test, "(Sent Tofu Trash inbox)" lists only Sent and Trash.
    if (options.specialUse && (!selectable || userAccount_->specialUseOf(name).empty()) &&
        std::find(childInfo.begin(), childInfo.end(), name) == childInfo.end()) {
      continue;
    }
    std::string extra;
    // LSUB never shows \Subscribed.
    if (!subscribed && (options.subscribed || options.returnSubscribed) && isSubscribed(name)) {
      extra = "\\Subscribed";
    }
    // LSUB never shows \NonExistent; its missing names get \Noselect from listLine instead, as
    // "gone" does in the test.
    if (!subscribed && !exists) {
      extra += extra.empty() ? "\\NonExistent" : " \\NonExistent";
    }
    std::string line = listLine(keyword, name, selectable, extra);
    if (std::find(childInfo.begin(), childInfo.end(), name) != childInfo.end()) {
      // The text goes before the line's final CR LF (the last 2 characters), so the extended data
      // follows the mailbox name on the same line.
      line.insert(line.size() - 2, " (\"CHILDINFO\" (\"SUBSCRIBED\"))");
    }
    lines += line;
    // A STATUS line follows its LIST line. When statusData fails, only that STATUS line is left
    // out, and the LIST still succeeds.
    if (options.returnStatus && selectable) {
      // RFC 5819: no STATUS for a mailbox that cannot give one.
      std::string data;
      std::string error;
      if (statusData(name, options.statusItems, data, error)) {
        lines +=
            ResponseLine("", -1, "STATUS", AString(MailboxNameToWire(name)) + " (" + data + ")");
      }
    }
  }
  // The whole answer goes out in one send; OK follows only if that send succeeded.
  if (send(lines)) {
    sendOK();
  }
}
