#pragma once
// Gzip (RFC 1952) through zlib, for the TLS and DMARC reports: made compressed, read back with
// a cap on the unpacked size so that a small attachment cannot unpack into gigabytes; and the
// raw deflate data (RFC 1951) of a zip entry, read with the same cap. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/VStatus.h"

std::string GzipCompress(std::string_view bytes);
// The unpacked bytes, or an error: not gzip, damaged, cut short, or more than `max` bytes.
VResult<std::string> GzipDecompress(std::string_view bytes, std::size_t max);
// The same for deflate data without a wrapper.
VResult<std::string> InflateRaw(std::string_view bytes, std::size_t max);
