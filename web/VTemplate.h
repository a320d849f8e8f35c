#pragma once
// Templates for reply texts and web pages. A caret ("^") followed by one character marks a
// place to fill in:
// - digit codes (^0 ... ^9) in text buffers with a fixed limit: SubstText, SubstString,
//   SubstNumber (a protocol session fills a greeting or status line);
// - letter codes (^L, ^M, ^U ...) in page data: a VTemplate holds the bytes of a web page
//   file while its producer fills it, and offers the append functions that build HTML.
// Every substitution makes one left-to-right pass: text that was inserted is never scanned
// again for codes. Pure code: a VTemplate belongs to the one session thread that fills it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Result texts shown in green by substituteHTMLResultCode; any other result is red.
inline constexpr std::string_view UpdatedResultCode = "Updated";
inline constexpr std::string_view CreatedResultCode = "Created";
inline constexpr std::string_view ParameterErrorCode = "Illegal Parameter Value";

// Buffer templates (VTemplate_Buffer.cpp)
//
// `buffer` holds at most `max` characters (the fixed buffer's size without its terminator).
// Every "^" + ('0' + identifier) is replaced by the substitution; when the text would grow
// past `max`, the substitution is cut to the room left. A text shorter than two characters
// is left unchanged.
void SubstText(std::string& buffer, std::size_t max, int identifier, std::string_view substitution);
// SubstText with a text; the empty text removes the code.
void SubstString(std::string& buffer, std::size_t max, int identifier, std::string_view text);
// SubstText with the number's decimal digits.
void SubstNumber(std::string& buffer, std::size_t max, int identifier, std::uint32_t number);

// A copy of `text` with "&", "<", ">", the double and single quote, the blank and "^" replaced
// by character references: safe inside element text and quoted attribute values, and never
// taken for a code by a later substitution.
std::string EscapeHTML(std::string_view text);

// Page data: the bytes of a page being filled (not zero-terminated).
class VTemplate {
 public:
  VTemplate() = default;
  explicit VTemplate(std::string bytes) : bytes_(std::move(bytes)) {}

  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

  // Substitution (VTemplate.cpp)

  // Replaces every "^" + key by `text`; scanning goes on after the inserted bytes. A page
  // shorter than two bytes is left unchanged.
  void substituteText(std::string_view text, char key);
  // The same; the empty text removes every code of that key.
  void substituteString(std::string_view text, char key) { substituteText(text, key); }
  // The same with another page's bytes (generated form controls); null leaves the page as
  // it is.
  void substituteData(const VTemplate* data, char key);
  // Substitutes the decimal text ("-" for negative values).
  void substituteNumber(std::int32_t number, char key);
  // Replaces `oldLength` bytes at `position` by `bytes`, moving the rest of the page.
  // Returns false, changing nothing, when position + oldLength lies beyond the end.
  bool insertBytes(std::string_view bytes, std::size_t position, std::size_t oldLength);

  // Appending (VTemplate.cpp)

  void appendString(std::string_view text) { bytes_.append(text); }
  void appendNumber(std::int32_t number);
  // Appends the text HTML-escaped between two double quotes (an attribute value).
  void appendQuotedString(std::string_view text);

  // HTML (VTemplate_HTML.cpp)

  // Escapes the whole page in place (see EscapeHTML).
  void addHTMLEscapes();
  // Substitutes an HTML-escaped copy of `text`.
  void substituteStringWithHTMLEscapes(std::string_view text, char key);
  // Fills every "^M" with the result of a form submission: with no result, removes them;
  // otherwise the escaped text (at most 99 characters of it) inside a green font element for
  // UpdatedResultCode and CreatedResultCode, a red one for anything else.
  void substituteHTMLResultCode(std::optional<std::string_view> result);

 private:
  std::string bytes_;
};
