#include "web/VTemplate.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

void SubstText(std::string& buffer, std::size_t max, int identifier,
               std::string_view substitution) {
  if (buffer.size() < 2) {
    return;
  }
  const char code = static_cast<char>('0' + identifier);
  std::size_t pos = 0;
  while ((pos = buffer.find('^', pos)) != std::string::npos) {
    if (pos + 1 >= buffer.size() || buffer[pos + 1] != code) {
      ++pos;
      continue;
    }
    // The code's two characters make room; what still does not fit is cut off the
    // substitution, so the text never grows past the buffer it lives in.
    const std::size_t rest = buffer.size() - 2;
    const std::size_t room = max > rest ? max - rest : 0;
    const std::string_view inserted = substitution.substr(0, room);
    buffer.replace(pos, 2, inserted);
    pos += inserted.size();  // inserted text is never scanned for codes
  }
}

void SubstString(std::string& buffer, std::size_t max, int identifier, std::string_view text) {
  SubstText(buffer, max, identifier, text);
}

void SubstNumber(std::string& buffer, std::size_t max, int identifier, std::uint32_t number) {
  SubstText(buffer, max, identifier, std::to_string(number));
}
