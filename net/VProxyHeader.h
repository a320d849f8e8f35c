#pragma once
// The PROXY protocol header a load balancer (HAProxy and the like) puts before the bytes of a
// connection it passes on, naming the client it took the connection from: version 1, one
// text line ("PROXY TCP4 192.0.2.1 198.51.100.7 41234 25\r\n"), or version 2, a binary block
// after a 12-byte signature. Pure: reads bytes already received, no sockets.
//
// Strict by design: the header decides which address the whole session trusts, so anything
// that does not match the protocol's grammar exactly is refused rather than guessed at.

#include <cstddef>
#include <string>
#include <string_view>

#include "net/VSocketAddress.h"

struct VProxyHeader {
  enum class Result {
    kNeedMore,   // the bytes so far are a valid beginning; read more and parse again
    kMalformed,  // not a header, or one that breaks the grammar: `reason` says how
    kProxied,    // complete: `source` is the client, `destination` where it connected to
    kLocal,      // complete: the proxy's own connection (a v2 LOCAL, a v1 UNKNOWN); the
                 // connection's own ends stand
  };

  // A version 1 line with its CR LF is at most this long; a line without CR LF within it is
  // refused.
  static constexpr std::size_t kVersion1Max = 107;
  // The fixed part of version 2: the signature, version and command, family and protocol, and
  // the length of what follows.
  static constexpr std::size_t kVersion2Fixed = 16;
  // What a version 2 header may take in all: the addresses and any TLVs (type-length-value
  // extensions, skipped). Far above what a balancer sends; it bounds what a peer makes us hold.
  static constexpr std::size_t kVersion2Max = 2048;
  // No header is longer than this; a reader never needs more bytes at once.
  static constexpr std::size_t kMaxLength = kVersion2Max;

  Result result = Result::kNeedMore;
  int version = 0;         // 1 or 2, once the first bytes tell
  std::size_t length = 0;  // complete results: the bytes the header takes
  VAddressAndPort source;  // kProxied
  VAddressAndPort destination;
  std::string reason;  // kMalformed: for the log line

  bool complete() const { return result == Result::kProxied || result == Result::kLocal; }

  // Parses the header at the start of `bytes` (which may hold more than the header: the
  // session's own first bytes).
  static VProxyHeader Parse(std::string_view bytes);
};
