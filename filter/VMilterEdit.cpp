/*
 * Applies the changes mail filters return to a stored message, and prepares what the filters read.
 * A header block is cut into fields that keep their folded lines and CR LF, edited in the order of
 * the changes and joined again. An envelope is cut into CR LF lines whose 'P', 'R' and 'Q' entries
 * are replaced, added or removed. No state outlives a call.
 */
#include "filter/VMilterEdit.h"

#include "core/VUtilities_Text.h"
#include "queue/VEnvelope.h"

namespace {

using Kind = VMilterReply::Kind;

// The lines of one field as stored, CR LF included.
struct StoredField {
  std::string name;
  // The whole field as stored, folded lines and CR LF included; it is written back unchanged
  // unless a change edits it.
  std::string text;
};

std::vector<StoredField> SplitStored(std::string_view block) {
  std::vector<StoredField> fields;
  // The empty line that ends the block stops the walk, so neither it nor any text after it becomes
  // a field.
  while (!block.empty() && !block.starts_with("\r\n")) {
    std::size_t end = block.find("\r\n");
    end = end == std::string_view::npos ? block.size() : end + 2;
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(end);
    // A folded line joins the field above it; with no field above, it becomes a field of its own.
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
      fields.back().text += line;
      continue;
    }
    const std::size_t colon = line.find(':');
    fields.push_back({std::string(line.substr(0, colon == std::string_view::npos ? 0 : colon)),
                      std::string(line)});
  }
  return fields;
}

std::string FieldText(std::string_view name, std::string_view value) {
  std::string text(name);
  text += ':';
  // A value that already starts with white space gets no extra space: ("Z", " 2") gives "Z: 2" and
  // ("X", "y") gives "X: y".
  if (!value.empty() && value[0] != ' ' && value[0] != '\t') {
    text += ' ';
  }
  text += MilterTextToStored(value);
  text += "\r\n";
  return text;
}

std::string BareAddress(std::string_view address) {
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
    address = address.substr(1, address.size() - 2);
  }
  return std::string(address);
}

}  // namespace

std::vector<VMilterHeaderField> SplitMilterHeaderFields(std::string_view headerBlock) {
  std::vector<VMilterHeaderField> fields;
  for (const StoredField& stored : SplitStored(headerBlock)) {
    const std::size_t colon = stored.text.find(':');
    if (colon == std::string::npos || stored.name.empty()) {
      continue;  // not a field: filters get only fields
    }
    std::string value;
    std::string_view rest = std::string_view(stored.text).substr(colon + 1);
    if (rest.ends_with("\r\n")) {
      rest.remove_suffix(2);
    }
    // Dropping every CR turns each fold's CR LF into LF, so the stored " a\r\n\tb" becomes "
    // a\n\tb".
    for (const char c : rest) {
      if (c != '\r') {
        value += c;
      }
    }
    fields.push_back({stored.name, std::move(value)});
  }
  return fields;
}

std::string ApplyMilterHeaderChanges(std::string_view headerBlock,
                                     const std::vector<VMilterReply>& changes) {
  std::vector<StoredField> fields = SplitStored(headerBlock);
  for (const VMilterReply& change : changes) {
    switch (change.kind) {
      case Kind::kAddHeader:
        fields.push_back({change.name, FieldText(change.name, change.value)});
        break;
      case Kind::kInsertHeader: {
        // An index past the end appends, so 99 on a block of four fields puts the new field fifth.
        const std::size_t at = std::min<std::size_t>(change.index, fields.size());
        fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(at),
                      {change.name, FieldText(change.name, change.value)});
        break;
      }
      case Kind::kChangeHeader: {
        std::uint32_t seen = 0;
        auto found = fields.end();
        for (auto it = fields.begin(); it != fields.end(); ++it) {
          // Names match in any case, seen counts only fields of that name, and an index of 0
          // counts as 1.
          if (EqualStringsNoCase(it->name, change.name) && ++seen == std::max(change.index, 1U)) {
            found = it;
            break;
          }
        }
        if (found == fields.end()) {
          if (!change.value.empty()) {
            fields.push_back({change.name, FieldText(change.name, change.value)});
          }
        } else if (change.value.empty()) {
          fields.erase(found);
        } else {
          // The field keeps its own spelling of the name, so changing "RECEIVED" rewrites
          // "received: ...".
          found->text = FieldText(found->name, change.value);
        }
        break;
      }
      default:
        break;
    }
  }
  std::string block;
  for (const StoredField& field : fields) {
    block += field.text;
  }
  // SplitStored cut off the ending empty line, so it goes back here; only when there are no fields
  // and there was no input does the result stay empty.
  if (!block.empty() || !headerBlock.empty()) {
    block += "\r\n";
  }
  return block;
}

std::string MilterTextToStored(std::string_view text) {
  std::string stored;
  stored.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The LF after a CR is consumed with it, so a CR LF stays one line end.
    if (c == '\r') {
      stored += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else if (c == '\n') {
      stored += "\r\n";
    } else {
      stored += c;
    }
  }
  return stored;
}

std::string BracketedMilterAddress(std::string_view address) {
  return "<" + BareAddress(address) + ">";
}

std::string ApplyMilterEnvelopeChanges(std::string_view envelope,
                                       const std::vector<VMilterReply>& changes,
                                       std::string (*formLine)(char marker,
                                                               std::string_view address)) {
  std::vector<std::string> lines;
  while (!envelope.empty()) {
    std::size_t end = envelope.find("\r\n");
    end = end == std::string_view::npos ? envelope.size() : end + 2;
    lines.emplace_back(envelope.substr(0, end));
    envelope.remove_prefix(end);
  }
  // Changes apply in their order, so a later deletion can remove a recipient added just before it.
  for (const VMilterReply& change : changes) {
    if (change.kind == Kind::kChangeFrom) {
      const std::string line = formLine('P', BracketedMilterAddress(change.text));
      for (std::string& old : lines) {
        // Every 'P' line takes the new sender; an empty text from formLine leaves the old one.
        if (!line.empty() && old.starts_with("P ")) {
          old = line;
        }
      }
    } else if (change.kind == Kind::kAddRecipient) {
      const std::string line = formLine('R', BracketedMilterAddress(change.text));
      if (!line.empty()) {
        lines.push_back(line);
      }
    } else if (change.kind == Kind::kDeleteRecipient) {
      // Addresses compare without angle brackets and in any case, so "b@x" deletes the line of
      // "<B@x>".
      const std::string wanted = BareAddress(change.text);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (!line.starts_with("R ") || line.size() < kTextHeaderAddressBodyOffset + 2) {
          continue;
        }
        line = line.substr(kTextHeaderAddressBodyOffset);
        line.remove_suffix(2);
        if (!EqualStringsNoCase(BareAddress(line), wanted)) {
          continue;
        }
        // The 'Q' line right after a deleted 'R' line goes with it.
        const bool original = i + 1 < lines.size() && lines[i + 1].starts_with("Q ");
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i),
                    lines.begin() + static_cast<std::ptrdiff_t>(i + (original ? 2 : 1)));
        // Steps back so the line that moved into slot i is checked too, letting every match go; at
        // i 0 the unsigned wrap and the loop's increment give 0 again.
        --i;
      }
    }
  }
  std::string out;
  for (const std::string& line : lines) {
    out += line;
  }
  return out;
}
