#include "core/VCharsets.h"

#include <unicode/ucnv.h>

#include <memory>

namespace {

constexpr const char* kUTF8 = "UTF-8";
constexpr const char* kMailboxNames = "IMAP-mailbox-name";

struct VConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using VConverter = std::unique_ptr<UConverter, VConverterCloser>;

VConverter OpenConverter(const std::string& name, bool strict) {
  UErrorCode error = U_ZERO_ERROR;
  VConverter converter(ucnv_open(name.c_str(), &error));
  if (U_FAILURE(error)) {
    return nullptr;
  }
  if (strict) {
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &error);
    ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                          &error);
  }
  return U_FAILURE(error) ? nullptr : std::move(converter);
}

// `bytes` from one charset into another; with `strict` the first byte or character either
// side cannot take fails the whole conversion.
std::optional<std::string> Convert(const std::string& to, const std::string& from,
                                   std::string_view bytes, bool strict) {
  VConverter source = OpenConverter(from, strict);
  VConverter target = OpenConverter(to, strict);
  if (!source || !target) {
    return std::nullopt;
  }
  // No charset of ICU's takes more than 4 bytes in one for another, nor modified UTF-7
  // more than 3 for one of UTF-8.
  std::string out(bytes.size() * 4 + 16, '\0');
  char* written = out.data();
  const char* read = bytes.data();
  UErrorCode error = U_ZERO_ERROR;
  ucnv_convertEx(target.get(), source.get(), &written, out.data() + out.size(), &read,
                 bytes.data() + bytes.size(), nullptr, nullptr, nullptr, nullptr, true, true,
                 &error);
  if (U_FAILURE(error)) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written - out.data()));
  return out;
}

}  // namespace

std::optional<std::string> ConvertToUTF8(std::string_view charset, std::string_view bytes) {
  if (charset.empty() || charset.size() > kCharsetNameMax ||
      charset.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return Convert(kUTF8, std::string(charset), bytes, false);
}

std::optional<std::string> MailboxNameFromModifiedUTF7(std::string_view name) {
  std::optional<std::string> decoded = Convert(kUTF8, kMailboxNames, name, true);
  // Plain ASCII must not be written as "&...-" (RFC 3501 5.1.3), so a name has one form.
  if (decoded && MailboxNameToModifiedUTF7(*decoded) != name) {
    return std::nullopt;
  }
  return decoded;
}

std::optional<std::string> MailboxNameToModifiedUTF7(std::string_view name) {
  return Convert(kMailboxNames, kUTF8, name, true);
}
