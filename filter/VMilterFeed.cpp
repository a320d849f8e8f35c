/*
 * Streams a message's stored text to the filter chain. Bytes collect until the header block's
 * empty line; then each field and the end of headers are sent, and the body follows in pieces of
 * kMilterChunkMax. Only the first refusal is kept, and body bytes are counted even after it.
 */
#include "filter/VMilterFeed.h"

#include "filter/VMilterEdit.h"

// Keeps the first refusal; later outcomes never replace it.
void VMilterFeed::note(const VMilterOutcome& outcome) {
  if (outcome_.kind == VMilterOutcome::Kind::kContinue) {
    outcome_ = outcome;
  }
}

namespace {
bool Refused(const VMilterOutcome& outcome) {
  return outcome.kind != VMilterOutcome::Kind::kContinue;
}
}  // namespace

void VMilterFeed::take(std::string_view bytes) {
  if (!inBody_) {
    // Starting three bytes back finds a CR LF CR LF split across two calls without scanning the
    // whole block again.
    const std::size_t searchFrom = headers_.size() > 3 ? headers_.size() - 3 : 0;
    headers_.append(bytes);
    const std::size_t end =
        headers_.starts_with("\r\n") ? 0 : headers_.find("\r\n\r\n", searchFrom);
    if (end == std::string::npos) {
      if (headers_.size() > kHeaderBlockMax) {
        note({VMilterOutcome::Kind::kReject, "552 5.3.4 message header too long", ""});
        inBody_ = true;
        // After an over-long header, everything counts as body and nothing reaches the filters.
        bodyLength_ += headers_.size();
        headers_.clear();
      }
      return;
    }
    const std::size_t blockLength = end == 0 ? 0 : end + 4;
    // With no header, the leading empty line is skipped here and counted back in below.
    const std::string rest = headers_.substr(blockLength == 0 ? 2 : blockLength);
    headers_.resize(blockLength);
    endHeaders();
    if (blockLength == 0) {
      bodyLength_ += 2;  // the empty line of a message without header is its body's start
      piece_ += "\r\n";
    }
    bytes = rest;
    bodyLength_ += bytes.size();
    piece_.append(bytes);
  } else {
    bodyLength_ += bytes.size();
    // The bytes are counted first, so the length is right even for bytes that are never sent.
    if (Refused(outcome_) || !chain_.wantsBody()) {
      return;
    }
    piece_.append(bytes);
  }
  if (piece_.size() >= kMilterChunkMax) {
    sendBody(false);
  }
}

void VMilterFeed::endHeaders() {
  inBody_ = true;
  if (Refused(outcome_)) {
    return;
  }
  for (const VMilterHeaderField& field : SplitMilterHeaderFields(headers_)) {
    const VMilterOutcome outcome = chain_.header(field.name, field.value);
    if (Refused(outcome)) {
      note(outcome);
      return;
    }
  }
  note(chain_.endOfHeaders());
}

void VMilterFeed::sendBody(bool last) {
  // Only whole pieces go out until the last call flushes the rest.
  while (!piece_.empty() && (last || piece_.size() >= kMilterChunkMax)) {
    if (Refused(outcome_) || !chain_.wantsBody()) {
      piece_.clear();
      return;
    }
    const std::size_t size = std::min(piece_.size(), kMilterChunkMax);
    note(chain_.body(std::string_view(piece_).substr(0, size)));
    piece_.erase(0, size);
  }
}

void VMilterFeed::finish() {
  if (!inBody_) {
    // No empty line: the whole text is the header block.
    if (!headers_.empty() && !headers_.ends_with("\r\n")) {
      headers_ += "\r\n";
    }
    endHeaders();
  }
  sendBody(true);
}
