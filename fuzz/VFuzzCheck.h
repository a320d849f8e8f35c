#pragma once
// Helpers shared by the fuzz targets. A target checks properties that must hold for every
// input (a text read back equals the text written, an offset stays inside its text); a
// broken property stops the run through FuzzCheck, so libFuzzer keeps the input as a crash
// and the fault can become a regression test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Stops the run with `what` and the text involved (shown escaped) when `condition` fails.
inline void FuzzCheck(bool condition, const char* what, std::string_view detail = {}) {
  if (condition) {
    return;
  }
  std::fprintf(stderr, "+++ fuzz property broken: %s\n+++ text: \"", what);
  for (const char c : detail) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      std::fputc(byte, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", byte);
    }
  }
  std::fputs("\"\n", stderr);
  std::abort();
}

// The fuzz input as text.
inline std::string_view FuzzText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the first byte of `input` as a number of choices, or 0 when the input is empty.
inline std::uint8_t TakeFuzzByte(std::string_view& input) {
  if (input.empty()) {
    return 0;
  }
  const auto byte = static_cast<std::uint8_t>(input.front());
  input.remove_prefix(1);
  return byte;
}
