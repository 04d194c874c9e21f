// A DA 1.0 server's data stream (and its write completion) arrives as a memory block of its choosing: reading any bytes in
// either format must give a stream or a Da10StreamError, never a crash, a read past the bytes
// or an allocation the bytes do not pay for; whatever reads must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "com/Da10Stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vela::com;
    const std::span<const uint8_t> bytes(data, size);
    for (const bool withTime : {true, false}) {
        Da10Stream stream;
        try {
            stream = ReadDa10Stream(bytes, withTime);
        } catch (const Da10StreamError&) {
            continue;
        }
        // the first write settles what the format cannot carry (unread types, bad surrogates);
        // from then on writing and reading must be stable byte for byte
        const std::vector<uint8_t> written = WriteDa10Stream(stream, withTime);
        const Da10Stream again = ReadDa10Stream(written, withTime);
        if (again.items.size() != stream.items.size()) __builtin_trap();
        if (WriteDa10Stream(again, withTime) != written) __builtin_trap();
    }
    try {
        const Da10WriteStream completion = ReadDa10WriteStream(bytes);
        if (ReadDa10WriteStream(WriteDa10WriteStream(completion)).items != completion.items) __builtin_trap();
    } catch (const Da10StreamError&) {
    }
    return 0;
}
