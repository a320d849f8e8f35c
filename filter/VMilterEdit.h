#pragma once
// The message changes of mail filters applied to the stored text and envelope: pure
// functions over texts, so each change can be tested alone. Stored text has CR LF line ends;
// filters send LF or CR LF, and both become CR LF.

#include <string>
#include <string_view>
#include <vector>

#include "filter/VMilterProtocol.h"

// The fields of a header block (ending with its empty line or not): each field's name and
// its value as a filter gets it, the text after the colon with CR removed from the line
// ends of the folding.
struct VMilterHeaderField {
  std::string name;
  std::string value;
};
std::vector<VMilterHeaderField> SplitMilterHeaderFields(std::string_view headerBlock);

// `headerBlock` (ending with CR LF CR LF, or empty for a message without header) with every
// header change of `changes` applied in order: add at the end, insert at a field index (0 is
// the top), change the index-th field of a name (from 1; an empty value deletes it, a missing
// one is added). Other kinds of change are left alone.
std::string ApplyMilterHeaderChanges(std::string_view headerBlock,
                                     const std::vector<VMilterReply>& changes);

// Text from a filter with every line end CR LF (bare LF and bare CR become CR LF).
std::string MilterTextToStored(std::string_view text);

// The envelope lines with the sender and recipient changes of `changes` applied: a new 'P'
// line for a new sender, an 'R' line added for each new recipient, the 'R' line (and the 'Q'
// line after it) of a deleted recipient removed. `formLine` makes a line for a marker and an
// address, or returns an empty text when it cannot.
std::string ApplyMilterEnvelopeChanges(std::string_view envelope,
                                       const std::vector<VMilterReply>& changes,
                                       std::string (*formLine)(char marker,
                                                               std::string_view address));

// The address of a filter's change in angle brackets, as envelope lines keep it.
std::string BracketedMilterAddress(std::string_view address);
