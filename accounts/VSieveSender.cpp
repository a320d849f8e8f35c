// Composing and queueing the redirected copies and vacation replies of Sieve scripts.

#include "accounts/VSieveSender.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "core/VServer.h"
#include "mailbox/VQueuedMessageSource.h"
#include "mailbox/VSieveAddress.h"
#include "mailbox/VSieveMessage.h"
#include "queue/VEnvelope.h"
#include "queue/VMessage.h"
#include "queue/VMessageSigner.h"
#include "queue/VRFC822.h"
#include "queue/VTempFile.h"

namespace {

// Redirected message texts are copied in pieces of this size instead of being held whole in
// memory.
constexpr std::size_t kCopyPiece = 64 * 1024;
constexpr char kEOL[] = "\r\n";

// A text for one header line: line ends and NULs become blanks.
std::string OneLine(std::string_view text) {
  // This keeps a client- or script-supplied value from starting a new header line or ending the
  // header.
  std::string line(text);
  for (char& c : line) {
    if (c == '\r' || c == '\n' || c == '\0') {
      c = ' ';
    }
  }
  return line;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Handles whole 3-byte groups. The 1 or 2 bytes left over are padded below: 4 bytes give 4
  // digits, then 2 digits and "==", 8 characters in all; 5 bytes end in 3 digits and one "=".
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) {
      out += kDigits[(n >> shift) & 63];
    }
  }
  if (i < bytes.size()) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) {
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A header value as written: plain ASCII as it is, anything else as one RFC 2047 word per
// piece of at most 45 bytes (whole UTF-8 characters), folded.
std::string HeaderText(std::string_view text) {
  // Line breaks are flattened first, so the ASCII test and the encoded words see one line.
  const std::string line = OneLine(text);
  bool ascii = true;
  for (const char c : line) {
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  if (ascii) {
    return line;
  }
  std::string out;
  std::size_t at = 0;
  while (at < line.size()) {
    // 45 bytes encode to 60 Base64 digits; with "=?UTF-8?B?" and "?=" each word is 72 characters.
    // If byte at+45 is a continuation byte, `end` steps back to that character's lead byte. For
    // example, a 2-byte character split at 45 leaves a 44-byte piece, and the character starts the
    // next word.
    std::size_t end = std::min(line.size(), at + 45);
    while (end < line.size() && end > at &&
           (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) {
      --end;  // not inside a character
    }
    if (!out.empty()) {
      // Folding puts each following encoded word on a continuation line that begins with a space.
      out += "\r\n ";
    }
    out += "=?UTF-8?B?" + Base64(std::string_view(line).substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

std::string Bracketed(std::string_view address) {
  return "<" + std::string(address) + ">";
}

}  // namespace

// The header values and the account address are lower-cased with the same function before being
// compared.
bool VSieveSender::WasRedirectedBy(const VSieveMessage& message, std::string_view accountAddress) {
  const std::string own = SieveLower(accountAddress);
  for (const std::string& value : message.headerValues(tRedirectedByHeader)) {
    if (SieveLower(value) == own) {  // values come unfolded and trimmed
      return true;
    }
  }
  return false;
}

VResult<std::string> VSieveSender::RedirectHead(std::string_view returnPath, std::string_view to,
                                                std::string_view accountAddress,
                                                std::uint32_t now) {
  // The queue's "<Unknown>" placeholder cannot be an envelope address, so a copy of such a message
  // carries the null return path.
  const std::string_view path = returnPath == tUnknownReturnPath ? "<>" : returnPath;
  const std::optional<std::string> sender =
      FormTextEnvelope('P', static_cast<int>(VAddressStatus::kInactive), path, {}, now);
  const std::optional<std::string> recipient =
      FormTextEnvelope('R', static_cast<int>(VAddressStatus::kWaiting), Bracketed(to),
                       {false, true, false, false}, now);
  if (!sender || !recipient) {
    return VStatus::Error("the address cannot be queued");
  }
  // Trusted like the server's reports: the account asked for it, not a stranger.
  return FormOptionsLine(false, true) + *sender + *recipient + kEOL +
         std::string(tRedirectedByHeader) + ": " + OneLine(accountAddress) + kEOL;
}

VResult<std::string> VSieveSender::VacationText(const VSieveVacationReply& reply, std::uint32_t now,
                                                std::uint32_t fileID, std::string_view domain) {
  // An empty return path: nothing may answer an automatic reply (RFC 3834 section 3.3).
  const std::optional<std::string> sender =
      FormTextEnvelope('P', static_cast<int>(VAddressStatus::kInactive), "<>", {}, now);
  const std::optional<std::string> recipient = FormTextEnvelope(
      'R', static_cast<int>(VAddressStatus::kWaiting), Bracketed(reply.to), {}, now);
  if (!sender || !recipient) {
    return VStatus::Error("the sender's address cannot be queued");
  }
  // The kEOL after the recipient line ends the envelope. Vacation relies on that empty line when
  // it separates the envelope from the message header.
  std::string text = FormOptionsLine(std::nullopt, true) + *sender + *recipient + kEOL;
  text += "From: " + OneLine(reply.from) + kEOL;
  text += "To: " + Bracketed(OneLine(reply.to)) + kEOL;
  text += "Subject: " + HeaderText(reply.subject) + kEOL;
  text += ComposeDateHeader(now, localTimeDelta.load());
  text += ComposeMessageIDHeader(fileID, domain);
  if (!reply.inReplyTo.empty()) {
    text += "In-Reply-To: " + OneLine(reply.inReplyTo) + kEOL;
    text += "References: " + OneLine(reply.inReplyTo) + kEOL;
  }
  text += "Auto-Submitted: auto-replied\r\nMIME-Version: 1.0\r\n";
  // With :mime the reason is a MIME entity with its own header; else plain UTF-8 text.
  std::string body = reply.reason;
  // Without :mime, an empty line closes the header and the reason follows as the body. With :mime,
  // the reason's own header lines continue this header.
  if (!reply.mime) {
    text += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  } else if (body.starts_with("\r\n") || body.starts_with("\n")) {
    // A :mime reason that starts with an empty line has no header of its own, so a Content-Type
    // line is supplied before that line ends the header.
    text += "Content-Type: text/plain; charset=us-ascii\r\n";  // an entity with no header
  }
  // Lines end in CR LF in the queue.
  std::string lines;
  // Only a bare LF gets a CR, so existing CR LF pairs are not doubled: "a\nb\r\nc" becomes
  // "a\r\nb\r\nc", followed by a final CR LF.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) {
      lines += '\r';
    }
    lines += body[i];
  }
  if (!lines.ends_with(kEOL)) {
    lines += kEOL;
  }
  return text + lines;
}

VStatus VSieveSender::Redirect(VQueuedMessageSource& message, std::string_view to,
                               std::string_view accountAddress, std::uint32_t now) {
  VResult<std::string> head = RedirectHead(message.returnPath(), to, accountAddress, now);
  if (!head.ok()) {
    return head.status();
  }
  // The header goes in first, and the message text follows unchanged.
  std::unique_ptr<VTempFile> file = VTempFile::getFresh();
  if (file == nullptr) {
    return VStatus::Error("no queue file is available");
  }
  file->writeString(head.value());
  std::vector<char> piece(kCopyPiece);
  // The loop ends at a zero-byte read. On a read error the partial file is discarded rather than
  // submitted.
  for (std::uint64_t offset = 0;;) {
    VResult<std::size_t> got = message.readText(offset, piece.data(), piece.size());
    if (!got.ok()) {
      VTempFile::discard(std::move(file));
      return VStatus::Error("the message could not be read: " + got.status().text());
    }
    if (got.value() == 0) {
      break;
    }
    file->writeBuffer(piece.data(), got.value());
    offset += got.value();
  }
  return VTempFile::submitComposed(std::move(file));
}

VStatus VSieveSender::Vacation(const VSieveVacationReply& reply, std::uint32_t now) {
  std::unique_ptr<VTempFile> file = VTempFile::getFresh();
  if (file == nullptr) {
    return VStatus::Error("no queue file is available");
  }
  // The queue file is taken before composing because its file ID is part of the Message-ID header.
  VResult<std::string> text = VacationText(reply, now, file->getFileID(), ServerDomainName);
  if (!text.ok()) {
    VTempFile::discard(std::move(file));
    return text.status();
  }
  // The reply comes from the account: it is signed like the account's own mail (DKIM),
  // so that receivers checking its domain's policy take it.
  const std::string_view whole = text.value();
  // The envelope runs through the first empty line. The message header runs from there through the
  // next empty line, or to the end when there is none.
  const std::size_t envelopeEnd = whole.find("\r\n\r\n") + 4;
  // A :mime entity without an empty line is all header.
  const std::size_t blank = whole.find("\r\n\r\n", envelopeEnd);
  const std::size_t headEnd = blank == std::string_view::npos ? whole.size() : blank + 4;
  const std::string_view head = whole.substr(envelopeEnd, headEnd - envelopeEnd);
  // Without an installed signer, the header is written unsigned and the rest of the file is
  // identical.
  const std::shared_ptr<VMessageSigner> signer = VMessageSigner::Installed();
  std::unique_ptr<VMessageSignature> signature =
      signer != nullptr ? signer->startSignature(head) : nullptr;
  file->writeString(whole.substr(0, envelopeEnd));
  if (signature != nullptr) {
    file->startSignedText(std::move(signature), head);
  } else {
    file->writeString(head);
  }
  // The body follows the header in both cases; only the header text is passed to the signature
  // calls.
  file->writeString(whole.substr(headEnd));
  return VTempFile::submitComposed(std::move(file));
}
