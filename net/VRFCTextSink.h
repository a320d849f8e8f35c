#pragma once
// VRFCTextSink: where VStream::decodeRFCInput stores a received message. A queue file
// implements it for the SMTP session; tests use a memory buffer. Used by one session thread.

#include <cstddef>
#include <cstdint>

class VRFCTextSink {
 public:
  virtual ~VRFCTextSink() = default;
  // Appends the bytes; false when they could not be stored (the write error is remembered
  // by the sink and the message must not be accepted).
  virtual bool writeBuffer(const void* bytes, std::size_t length) = 0;
  // The number that names the stored message; it makes the generated Message-ID unique.
  virtual std::uint64_t messageNumber() const = 0;
};
