// libFuzzer target for the block decoder: arbitrary bytes as a compressed
// block of a raw length taken from the first two bytes. The input and output
// buffers are exactly sized, so the sanitizers catch any access beyond them;
// a block that decodes must survive a compress/decompress round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "storage/format/zoq_lz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    int32_t n = 1 + (int32_t)((data[0] | data[1] << 8) % ZOQ_LzMaxBlock);
    std::vector<uint8_t> in(data + 2, data + size);
    std::vector<uint8_t> out(n);
    int32_t used = ZOQ_LzDecompress(in.data(), (int32_t)in.size(), out.data(), n);
    if (used < 0) return 0;
    if ((size_t)used > in.size()) std::abort();

    std::vector<uint8_t> packed(ZOQ_LzOutputSize, 0);
    int32_t packedSize = ZOQ_LzCompress(out.data(), n, packed.data());
    if (packedSize <= 0 || packedSize > ZOQ_LzMaxCompressed) std::abort();
    packed.resize(packedSize);
    std::vector<uint8_t> again(n);
    if (ZOQ_LzDecompress(packed.data(), packedSize, again.data(), n) != packedSize) std::abort();
    if (std::memcmp(again.data(), out.data(), n) != 0) std::abort();
    return 0;
}
