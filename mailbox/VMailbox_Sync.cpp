// Keywords and mod-sequences: what clients need to keep their tags on the server and to
// resynchronize by changes only (RFC 7162).
//
// Mod-sequences live in each message's separator (VUnixMailboxFormat.h) and, for what the
// file cannot show (the removal of the message that held the highest one), in the info.
// A flag change rewrites only its separator; the info is written when the mailbox closes,
// and keyModSeqOpen marks the time between, so that after a crash the next store parses
// the file before it gives out a mod-sequence.

#include "mailbox/VMailbox.h"

#include <algorithm>

#include "core/VUtilities_Text.h"

std::vector<std::string> VMailbox::keywordNames() const {
  std::vector<std::string> names;
  const std::optional<std::string> table = getInfoForKey(keyKeywords);
  if (!table) {
    return names;
  }
  std::size_t pos = 0;
  while (pos < table->size() && names.size() < kKeywordSlots) {
    const std::size_t end = std::min(table->find(' ', pos), table->size());
    if (end > pos) {
      names.push_back(table->substr(pos, end - pos));
    }
    pos = end + 1;
  }
  return names;
}

std::optional<messageKeywords> VMailbox::keywordBits(std::span<const std::string> names,
                                                     bool define) {
  std::vector<std::string> table = keywordNames();
  const std::size_t known = table.size();
  messageKeywords bits = 0;
  for (const std::string& name : names) {
    if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos) {
      continue;
    }
    auto it = std::find_if(table.begin(), table.end(), [&name](const std::string& entry) {
      return EqualStringsNoCase(entry, name);
    });
    if (it == table.end()) {
      if (!define) {
        continue;
      }
      // Bits the file uses beyond the table (its info was lost) keep their meaning
      // unknown rather than take a new keyword's name.
      if (manager_->parse()) {
        while (table.size() < kKeywordSlots && (manager_->keywordsInFile() >> table.size()) != 0) {
          table.emplace_back(tUnnamedKeyword);
        }
      }
      if (table.size() >= kKeywordSlots) {
        return std::nullopt;
      }
      table.push_back(name);
      it = table.end() - 1;
    }
    bits |= messageKeywords{1} << static_cast<unsigned>(it - table.begin());
  }
  if (table.size() > known) {
    std::string text;
    for (const std::string& name : table) {
      text += (text.empty() ? "" : " ") + name;
    }
    // On disk before any message carries the new bits.
    if (!updateInfo(text, keyKeywords, true)) {
      log(kLogFailures, "failed to save the keyword table");
      return std::nullopt;
    }
  }
  return bits;
}

std::uint64_t VMailbox::highestModSeq() {
  manager_->parse();
  return manager_->highestModSeq();
}

std::uint64_t VMailbox::issueModSeqs(std::size_t count) {
  // After a crash the info may lag behind the file: only a parse tells the highest then,
  // once; the info written with the new UIDs is right again.
  if (!manager_->parsed() && getInfoForKey(keyModSeqOpen) && manager_->parse()) {
    updateInfo(std::nullopt, keyModSeqOpen, false);
    modSeqOpenMarked_ = false;
  }
  std::int64_t stored = 1;
  getIntInfo(stored, keyHighestModSeq);
  std::uint64_t base = static_cast<std::uint64_t>(std::max<std::int64_t>(stored, 1));
  if (manager_->parsed()) {
    base = std::max(base, manager_->highestModSeq());
  }
  const std::uint64_t last = base + count;
  manager_->raiseHighestModSeq(last);
  updateIntInfo(static_cast<std::int64_t>(last), keyHighestModSeq, false);
  return base + 1;
}

void VMailbox::noteModSeqChange() {
  if (!modSeqOpenMarked_) {
    modSeqOpenMarked_ = true;
    updateInfo("1", keyModSeqOpen, true);
  }
}
