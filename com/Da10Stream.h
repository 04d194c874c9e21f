#pragma once
// The data stream a DA 1.0 server hands to its client's IAdviseSink in a global memory block
// (clipboard formats "OPCSTMFORMATDATATIME" and "OPCSTMFORMATDATA"): a group header, one item
// header per item, then the values, each a VARIANT at the offset its header names. The block
// comes from the server, so it is read here from plain bytes, bounded by the block's size,
// without trusting a single offset or pointer in it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "base/Variant.h"

namespace vela::com {

// Sizes of the 64-bit layouts.
inline constexpr size_t kDa10GroupHeaderSize = 20;     // size, count, group, transaction, status
inline constexpr size_t kDa10ItemHeaderTimeSize = 20;  // handle, offset, quality, reserved, FILETIME
inline constexpr size_t kDa10ItemHeaderSize = 12;      // handle, offset, quality, reserved
inline constexpr size_t kDa10VariantSize = 24;
inline constexpr size_t kDa10VariantSize32 = 16;  // a 32-bit server's, in its streams

struct Da10StreamItem {
    uint32_t clientHandle = 0;
    uint16_t quality = 0;
    uint64_t fileTime = 0;  // 0 in the format without time
    Variant value;
    // the VARIANT held a type this reader does not take (the value stays Empty)
    bool unsupportedType = false;
};

struct Da10Stream {
    uint32_t clientGroup = 0;
    uint32_t transactionId = 0;
    int32_t status = 0;
    std::vector<Da10StreamItem> items;
};

class Da10StreamError : public Exception {
public:
    using Exception::Exception;
};

// Reads a stream of the format with item times (withTime) or without, laid out by a 64-bit or a
// 32-bit server (the VARIANT's size differs; a string's place tells them apart). Raises
// Da10StreamError, naming what is wrong, when anything lies outside the bytes or the stream's
// own size, or when the items' strings come to more than the stream holds.
Da10Stream ReadDa10Stream(std::span<const uint8_t> bytes, bool withTime);

// Writes a stream as a server does (for tests and the test server).
std::vector<uint8_t> WriteDa10Stream(const Da10Stream& stream, bool withTime);

// The write completion ("OPCSTMFORMATWRITECOMPLETE"): a header of count, group, transaction
// and status, then a client handle and a result per item. It carries no size of its own: the
// memory block bounds it.
inline constexpr size_t kDa10WriteHeaderSize = 16;
inline constexpr size_t kDa10WriteItemSize = 8;

struct Da10WriteStream {
    uint32_t clientGroup = 0;
    uint32_t transactionId = 0;
    int32_t status = 0;
    std::vector<std::pair<uint32_t, int32_t>> items;  // client handle, result
};

Da10WriteStream ReadDa10WriteStream(std::span<const uint8_t> bytes);
std::vector<uint8_t> WriteDa10WriteStream(const Da10WriteStream& stream);

}  // namespace vela::com
