// Gzip data in memory and in file streams, over zlib. Decompression accepts the gzip and the
// zlib wrapper and tells them apart by the header.
//
// A stream that is corrupt, or that ends before its compressed data does, is a failure (false),
// never a short result. Bytes after the end of the first compressed stream are ignored.
#pragma once

#include <cstddef>
#include <fstream>
#include <functional>
#include <vector>

namespace tesk {

// The whole-buffer gunzip's default output limit: data from the network cannot make it
// allocate more than this, whatever its header says.
constexpr size_t kGunzipDefaultLimit = size_t(512) << 20;

// Compresses in into a gzip stream in out (default level). false for an empty input.
bool gzip(const std::vector<char>& in, std::vector<char>& out);

// Decompresses the stream held whole in in; out holds exactly the produced bytes on success.
// false for an empty, corrupt or truncated input, or when the output would exceed maxOutput.
// out's size is unspecified on failure.
bool gunzip(const std::vector<char>& in, std::vector<char>& out, size_t maxOutput = kGunzipDefaultLimit);

// Decompresses the rest of an open file stream in 128 KiB blocks: each produced piece goes to
// onBlock as the (reused) output block and the number of valid bytes at its start. Stops at
// the end of the compressed stream (later bytes may have been read into the input block).
// false when the stream is not open, cannot be read, is corrupt, or ends too early.
// An exception from onBlock passes to the caller.
bool gunzip(std::ifstream& in, const std::function<void(const std::vector<char>& block, size_t count)>& onBlock);

} // namespace tesk
