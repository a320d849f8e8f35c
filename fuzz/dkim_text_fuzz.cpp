// The text side of DKIM: strangers write the header blocks, bodies and DKIM-Signature fields
// the inbound checks read. Nothing reads outside its text, and the canonical forms keep the
// properties the signer and the verifier rely on: a relaxed form is its own relaxed form, a
// body gives the same form whatever pieces it arrives in, and a tag-list written out reads
// back with the same tags; the fields an "h=" list picks through the name index are those a
// plain scan from the bottom picks. Checking a signature over any message, field and key record
// ends in a result, never a crash.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/VFuzzCheck.h"
#include "mailauth/VDKIMCanon.h"
#include "mailauth/VDKIMVerify.h"

namespace {

std::string CanonicalBody(std::string_view body, VDKIMCanonMode mode, std::size_t piece) {
  std::string out;
  VDKIMBodyCanonicalizer canonicalizer(mode, [&out](std::string_view bytes) { out += bytes; });
  for (std::size_t at = 0; at < body.size(); at += piece) {
    canonicalizer.add(body.substr(at, piece));
  }
  canonicalizer.finish();
  return out;
}

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameNameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// RFC 6376 5.4.2 read plainly: for each name, a scan from the bottom for an instance not yet
// taken (quadratic, fine for fuzz inputs).
std::vector<std::string_view> ScannedSelection(const std::vector<VHeaderField>& fields,
                                               const std::vector<std::string>& names) {
  std::vector<bool> taken(fields.size(), false);
  std::vector<std::string_view> selected;
  for (const std::string& name : names) {
    for (std::size_t i = fields.size(); i > 0; --i) {
      if (!taken[i - 1] && SameNameNoCase(fields[i - 1].name, name)) {
        taken[i - 1] = true;
        selected.push_back(fields[i - 1].text);
        break;
      }
    }
  }
  return selected;
}

void CheckHeaderFields(std::string_view block) {
  const std::vector<VHeaderField> fields = SplitHeaderFields(block);
  for (const VHeaderField& field : fields) {
    FuzzCheck(field.text.data() >= block.data() &&
                  field.text.data() + field.text.size() <= block.data() + block.size(),
              "a field outside its header block", field.text);
    const std::string relaxed = CanonicalHeaderField(field.text, VDKIMCanonMode::kRelaxed);
    FuzzCheck(relaxed.ends_with("\r\n"), "a relaxed field without its line end", relaxed);
    FuzzCheck(relaxed.find_first_of("\r\n") == relaxed.size() - 2,
              "a relaxed field of more than one line", relaxed);
    FuzzCheck(CanonicalHeaderField(relaxed, VDKIMCanonMode::kRelaxed) == relaxed,
              "a relaxed field that changes when made relaxed again", relaxed);
  }
  std::vector<std::string> names = {"from", "To", "subject", "from", "X-Absent"};
  for (std::size_t i = 0; i < fields.size() && i < 8; ++i) {
    names.emplace_back(fields[i].name);  // in the block's own case, some twice
    names.emplace_back(fields[i / 2].name);
  }
  const std::vector<std::string_view> picked = SelectHeaderFields(fields, names);
  for (const std::string_view field : picked) {
    FuzzCheck(
        field.data() >= block.data() && field.data() + field.size() <= block.data() + block.size(),
        "a picked field outside its header block", field);
  }
  FuzzCheck(picked == ScannedSelection(fields, names),
            "an index that picks other fields than a scan", block);
}

void CheckBody(std::string_view body, std::size_t piece) {
  for (const VDKIMCanonMode mode : {VDKIMCanonMode::kSimple, VDKIMCanonMode::kRelaxed}) {
    const std::string whole = CanonicalBody(body, mode, body.size() + 1);
    FuzzCheck(CanonicalBody(body, mode, piece) == whole, "a body whose form depends on its pieces",
              body);
    FuzzCheck(CanonicalBody(whole, mode, whole.size() + 1) == whole,
              "a canonical body that changes when made canonical again", whole);
  }
}

void CheckTagList(std::string_view text) {
  const std::optional<VDKIMTagList> tags = ParseDKIMTagList(text);
  if (!tags) {
    return;
  }
  const std::string field = FormatDKIMHeaderField("DKIM-Signature", *tags);
  const std::string_view value = std::string_view(field).substr(field.find(':') + 1);
  const std::optional<VDKIMTagList> again = ParseDKIMTagList(value);
  FuzzCheck(again.has_value(), "a written tag-list that does not read back", field);
  FuzzCheck(again->size() == tags->size(), "a written tag-list with other tags", field);
  for (std::size_t i = 0; i < tags->size(); ++i) {
    FuzzCheck((*again)[i].first == (*tags)[i].first, "a written tag-list with other names", field);
  }
}

}  // namespace

// The input is cut at its first two NUL bytes into a message, a signature field and a key
// record; the first byte also chooses the size of the body's pieces.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\0');
  const std::string_view message = input.substr(0, first);
  const std::string_view rest =
      first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
  const std::size_t second = rest.find('\0');
  const std::string_view signature = rest.substr(0, second);
  const std::string_view record =
      second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

  const std::size_t blockEnd = message.find("\r\n\r\n");
  const std::string_view block =
      blockEnd == std::string_view::npos ? message : message.substr(0, blockEnd + 2);
  const std::string_view body =
      blockEnd == std::string_view::npos ? std::string_view() : message.substr(blockEnd + 4);
  CheckHeaderFields(block);
  CheckBody(body, size == 0 ? 1 : data[0] % 7 + 1);
  CheckTagList(signature);
  CheckTagList(record);
  [[maybe_unused]] const bool verified = VerifyDKIMSignature(message, signature, record).ok();
  return 0;
}
