// MD5 (RFC 1321) and SHA-1 (FIPS 180-1) message digests: a context takes data in pieces, digest()
// finishes a copy of it, so the context may take more data afterwards. SHA-1 runs on the
// processor's SHA instructions where it has them (chosen at run time), portable code elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qo {

struct MD5Digest {
    uint8_t bytes[16] = {};
    std::string toString() const;  // 32 lower-case hex digits
    bool operator==(const MD5Digest& o) const;
};

struct SHA1Digest {
    uint8_t bytes[20] = {};
    std::string toString() const;  // 40 lower-case hex digits
    bool operator==(const SHA1Digest& o) const;
};

class MD5Context {
public:
    MD5Context() { reset(); }
    void reset();
    void update(const void* data, size_t bytes);
    MD5Digest digest() const;

private:
    void processBlock(const uint8_t* block);
    uint32_t mState[4];
    uint8_t mBuffer[64];
    uint64_t mTotal;
    uint32_t mBuffered;
};

class SHA1Context {
public:
    SHA1Context() { reset(); }
    void reset();
    // Throws "message too long" when the piece or the new total reaches 2^61 bytes.
    void update(const void* data, size_t bytes);
    SHA1Digest digest() const;

private:
    // Whole 64-byte blocks, count of them.
    void processBlock(const uint8_t* blocks, size_t count);
    uint32_t mState[5];
    uint8_t mBuffer[64];
    uint64_t mTotal;
    uint32_t mBuffered;
};

// Whether SHA-1 runs on the processor's SHA instructions now. Portable code can be forced (for
// every context, from the next update on) so that tests check both paths; forcing it off again
// gives back the accelerated code only where the processor has it.
bool sha1UsesShaInstructions();
void sha1ForcePortableCode(bool portable);

} // namespace qo
