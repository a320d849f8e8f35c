#include "web/VQueuePages.h"

#include "core/VServer.h"
#include "web/VPageRegistries.h"
#include "web/VPrefixCaller.h"

namespace {

struct VPages {
  VMessageQueueWeb queue;
  VMessageInfoWeb message;
};

VPages& ThePages() {
  static VPages pages;
  return pages;
}

// Bytes of the UTF-8 sequence that starts with `lead`; 1 for a byte that starts none.
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  if (lead >= 0xE0) {
    return lead <= 0xEF ? 3 : 1;
  }
  return lead >= 0xC2 && lead <= 0xDF ? 2 : 1;
}

}  // namespace

void VQueuePages::init() {
  if (WebMonitorProcessors) {
    WebMonitorProcessors->insertObject(&ThePages().queue, tQueuePage, true);
    WebMonitorProcessors->insertObject(&ThePages().message, tMessagePage, false);
  }
}

void VQueuePages::close() {
  if (WebMonitorProcessors) {
    WebMonitorProcessors->removeObject(&ThePages().queue);
    WebMonitorProcessors->removeObject(&ThePages().message);
  }
}

std::string VQueuePages::CutEscaped(std::string_view text, std::size_t maxBytes) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = SequenceLength(static_cast<unsigned char>(text[i]));
    // A sequence cut short by the end of the text, or with a byte that does not continue
    // it, is taken one byte at a time.
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        length = 1;
        break;
      }
    }
    const std::string piece = EscapeHTML(text.substr(i, length));
    if (out.size() + piece.size() > maxBytes) {
      break;
    }
    out += piece;
    i += length;
  }
  return out;
}
