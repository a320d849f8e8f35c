#pragma once
// The text side of DKIM (RFC 6376 3.2-3.5), shared by signing and verifying: the header fields
// of a header block, the "simple" and "relaxed" canonical forms of a header field and of a
// body (the body form streamed, piece by piece), the choice of header instances an "h=" list
// names, and tag-lists read and written. Pure: no files, no cryptography.
//
// Line ends are taken as the server stores and sends text: CR LF, a bare LF and a lone CR
// each end a line (the relay sends every one of them as CR LF).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class VDKIMCanonMode { kSimple, kRelaxed };

// "simple" or "relaxed" to a mode.
std::optional<VDKIMCanonMode> DKIMCanonModeNamed(std::string_view name);

// One header field of a header block: its name and its whole text, continuation lines and
// the final line end included.
struct VHeaderField {
  std::string_view name;
  std::string_view text;
};

// The fields of a header block (which may end with its empty line); stops at the empty line
// or at a line that is not a field.
std::vector<VHeaderField> SplitHeaderFields(std::string_view headerBlock);

// The canonical form of one field, its CR LF included.
std::string CanonicalHeaderField(std::string_view fieldText, VDKIMCanonMode mode);

// The most names an "h=" list may have, ours or a stranger's: a longer list is a permerror
// for its signature (each name costs a look-up and perhaps a field hashed).
inline constexpr std::size_t kDKIMHeaderNamesMax = 100;

// The field instances `names` picks, in its order: for each name the last instance not yet
// taken (RFC 6376 5.4.2); a name with no instance left picks nothing. Through a
// VDKIMHeaderIndex: one pass over the fields, one look-up per name.
std::vector<std::string_view> SelectHeaderFields(const std::vector<VHeaderField>& fields,
                                                 const std::vector<std::string>& names);

// The canonical form of a body, given in pieces of any size; each piece of output goes to
// the sink. Empty lines at the end are held back until more text shows they are not the end.
class VDKIMBodyCanonicalizer {
 public:
  using Sink = std::function<void(std::string_view)>;
  VDKIMBodyCanonicalizer(VDKIMCanonMode mode, Sink sink);

  void add(std::string_view bytes);
  // Ends the body: the last line gets its CR LF; an empty body is "" (relaxed) or CR LF
  // (simple).
  void finish();

 private:
  void endLine();
  void startText();
  void flush();

  VDKIMCanonMode mode_;
  Sink sink_;
  std::string out_;                 // output not handed to the sink yet
  std::size_t heldEmptyLines_ = 0;  // empty lines seen and not yet written
  bool afterCR_ = false;            // the last byte was a CR (an LF now belongs to it)
  bool lineHasText_ = false;        // the current line has written something
  bool heldBlank_ = false;          // relaxed: blanks seen since the last text of the line
  bool anyText_ = false;            // the body has a non-empty line
};

// A tag-list (RFC 6376 3.2): its tags in order, names and values with the blanks around
// them removed; nullopt when it does not parse or names a tag twice.
using VDKIMTagList = std::vector<std::pair<std::string, std::string>>;
std::optional<VDKIMTagList> ParseDKIMTagList(std::string_view text);
// The value of a tag, or nullptr.
const std::string* FindDKIMTag(const VDKIMTagList& tags, std::string_view name);

// A header field "Name: tag=value; tag=value; ..." folded so that lines stay within 78
// characters where the values allow: a fold goes between tags, and values of "b=" and "bh="
// (base64, in which blanks do not count) are broken wherever needed. Ends with CR LF.
std::string FormatDKIMHeaderField(std::string_view name, const VDKIMTagList& tags);

// The field with the value of its "b=" tag removed (the form signed and verified).
std::string WithoutSignatureValue(std::string_view fieldText);
