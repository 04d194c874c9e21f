/*
 * Reads and writes the DA 1.0 data stream and its write completion from plain little-endian bytes.
 * ReadDa10Stream checks the group header's size against the bytes it was given, bounds the item
 * headers, then reads each item's VARIANT through ReadValue. For strings, ReadValue calls
 * ReadBstr, which asks PlaceString to try several layouts and charges each decoded string against
 * a budget equal to the stream's size. WriteDa10Stream builds the 64-bit layout with Writer,
 * aligns each VARIANT to 8 bytes, places each string right after its VARIANT and fills in the size
 * field last. The write completion is a fixed header plus fixed-size items, bounded only by the
 * bytes given.
 */
#include "com/Da10Stream.h"

#include <bit>
#include <limits>
#include <optional>

#include "base/Utf.h"

namespace vela::com {

namespace {

// The length prefix in front of a string's characters; it counts bytes, not characters.
constexpr size_t kBstrCountSize = 4;
// Written for true; on reading, any nonzero 16-bit value counts as true.
constexpr uint16_t kVariantTrue = 0xFFFF;

// Little-endian fields read from a span the caller has already bounded.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
    // Bytes 0x34, 0x12 give 0x1234: the second byte is the high one.
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// Each byte is widened to 32 bits before it is shifted, so shifting the fourth byte by 24 cannot
// overflow a signed int.
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The low 32 bits come first, as with the shorter readers.
uint64_t Get64(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint64_t>(Get32(b, at)) | (static_cast<uint64_t>(Get32(b, at + 4)) << 32);
}

// Every read failure goes through here, so each message starts with the same prefix and has the
// type callers catch.
[[noreturn]] void Fail(const std::string& what) { throw Da10StreamError("DA 1.0 stream: " + what); }

// Where a string's characters lie when its count follows the VARIANT after `tail` bytes: the
// 64-bit layout (24) or that of a 32-bit server (16), whose streams arrive byte for byte.
struct StringPlace {
    // Offset of the first character within the stream.
    uint64_t charsAt = 0;
    // The prefix's value, which is always even once PlaceString accepts it.
    uint32_t byteCount = 0;
};

// Returns nothing unless the count lies inside the stream, its zero-ness matches `empty`, it is
// even, and the characters (plus a 2-byte NUL when withNul) end inside the stream. Example: a
// value at 100 in the 64-bit layout puts the count at 124 and the characters at 128; a count of 6
// gives characters 128..133 and a NUL at 134..135, so the stream needs at least 136 bytes.
std::optional<StringPlace> PlaceString(std::span<const uint8_t> stream, uint64_t valueOffset, uint64_t tail,
                                       bool withNul, bool empty) {
    const uint64_t countAt = valueOffset + tail;
    if (countAt + kBstrCountSize > stream.size()) return std::nullopt;
    const uint32_t byteCount = Get32(stream, static_cast<size_t>(countAt));
    // The `empty` flag lets ReadBstr rank a zero-length reading separately from a non-empty one in
    // the same layout.
    if ((byteCount == 0) != empty) return std::nullopt;
    const uint64_t charsAt = countAt + kBstrCountSize;
    // 64-bit sums: a count near 4 GiB must not wrap back inside the stream
    if (byteCount % 2 != 0 || charsAt + byteCount + (withNul ? 2 : 0) > stream.size()) return std::nullopt;
    // The NUL must be a zero 16-bit unit right after the counted characters.
    if (withNul && Get16(stream, static_cast<size_t>(charsAt + byteCount)) != 0) return std::nullopt;
    return StringPlace{charsAt, byteCount};
}

// The string's place is found from the VARIANT's offset, not from any pointer in the stream. The
// first layout that PlaceString accepts wins. On success the bytes are charged to the shared
// budget and converted from UTF-16 to UTF-8.
std::string ReadBstr(std::span<const uint8_t> stream, uint64_t valueOffset, size_t index, uint64_t& budget) {
    // The layout whose string ends in its NUL where the count says, this program's own first;
    // else the count alone. A 32-bit reading of an empty string comes last: the unused end of a
    // 64-bit VARIANT often reads as just that.
    constexpr uint64_t k64 = kDa10VariantSize, k32 = kDa10VariantSize32;
    struct Try {
        uint64_t tail;
        bool withNul, empty;
    };
    std::optional<StringPlace> place;
    // The break stops at the first accepted layout. A string this code wrote empty fails the first
    // try (its count is 0) and is taken by the second, so it reads back empty.
    for (const Try& t : {Try{k64, true, false}, Try{k64, true, true}, Try{k32, true, false}, Try{k64, false, false},
                         Try{k32, true, true}})
        if ((place = PlaceString(stream, valueOffset, t.tail, t.withNul, t.empty))) break;
    // When no layout fits, the error is reported for the 64-bit place only. The message depends on
    // whether the count itself lies outside the stream, is odd, or points to characters past the
    // end.
    if (!place) {
        const uint64_t countAt = valueOffset + kDa10VariantSize;
        if (countAt + kBstrCountSize > stream.size())
            Fail("the string length of item " + std::to_string(index) + " at offset " + std::to_string(countAt) +
                 " lies outside the " + std::to_string(stream.size()) + "-byte stream");
        const uint32_t byteCount = Get32(stream, static_cast<size_t>(countAt));
        if (byteCount % 2 != 0)
            Fail("the string of item " + std::to_string(index) + " at offset " + std::to_string(countAt) +
                 " has an odd byte count " + std::to_string(byteCount));
        // Any other case, including a count whose NUL is missing, is reported as running past the
        // end.
        Fail("the " + std::to_string(byteCount) + "-byte string of item " + std::to_string(index) + " at offset " +
             std::to_string(countAt + kBstrCountSize) + " runs past the end of the " +
             std::to_string(stream.size()) + "-byte stream");
    }
    // items may share a value: the text made of the stream is bounded by the stream itself
    if (place->byteCount > budget)
        Fail("the strings of its items come to more than the " + std::to_string(stream.size()) + "-byte stream");
    // Items may point at the same offset. Without the budget, N items could each decode the whole
    // stream. Example: in a 1000-byte stream, a 600-byte string shared by two items leaves 400
    // after the first item, and the second item fails.
    budget -= place->byteCount;
    // Characters are copied one 16-bit little-endian unit at a time; the result is sized from the
    // validated count.
    std::u16string text(place->byteCount / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(Get16(stream, static_cast<size_t>(place->charsAt + 2 * i)));
    return Utf16ToUtf8(text);
}

// The value of one VARIANT; false for a type this reader does not take.
bool ReadValue(std::span<const uint8_t> stream, uint64_t at, size_t index, uint64_t& budget, Variant& value) {
    // The caller has checked that offset + 16 fits the stream, so the cast is exact and the 8 data
    // bytes at v + 8 are inside.
    const size_t v = static_cast<size_t>(at);
    const size_t data = v + 8;
    switch (Get16(stream, v)) {
    case vtEMPTY: value = Variant(); return true;
    case vtNULL: value = Variant::Null(); return true;
    case vtI1: value = Variant(static_cast<int8_t>(stream[data])); return true;
    case vtUI1: value = Variant(static_cast<uint8_t>(stream[data])); return true;
    case vtI2: value = Variant(static_cast<int16_t>(Get16(stream, data))); return true;
    case vtUI2: value = Variant(Get16(stream, data)); return true;
    case vtI4:
    // INT is read as 32-bit signed, the same as I4.
    case vtINT: value = Variant(static_cast<int32_t>(Get32(stream, data))); return true;
    case vtUI4:
    case vtUINT: value = Variant(Get32(stream, data)); return true;
    case vtI8: value = Variant(static_cast<int64_t>(Get64(stream, data))); return true;
    case vtUI8: value = Variant(Get64(stream, data)); return true;
    case vtR4: value = Variant(std::bit_cast<float>(Get32(stream, data))); return true;
    case vtR8: value = Variant(std::bit_cast<double>(Get64(stream, data))); return true;
    case vtCY: value = Variant(Currency{static_cast<int64_t>(Get64(stream, data))}); return true;
    case vtDATE: value = Variant::FromDate(std::bit_cast<double>(Get64(stream, data))); return true;
    // Any nonzero value is true, not only kVariantTrue.
    case vtBOOL: value = Variant(Get16(stream, data) != 0); return true;
    case vtERROR: value = Variant::FromError(static_cast<int32_t>(Get32(stream, data))); return true;
    // The VARIANT's own offset is passed because a string's count follows the VARIANT.
    case vtBSTR: value = Variant(ReadBstr(stream, at, index, budget)); return true;
    default: value = Variant(); return false;
    }
}

// A growing byte buffer. Grow appends zeroed bytes and returns where they start, and the Put
// methods write little-endian values into bytes that already exist. A caller must Grow before it
// writes at a new offset.
class Writer {
public:
    std::vector<uint8_t> bytes;

    void Put16(size_t at, uint16_t x) {
        bytes[at] = static_cast<uint8_t>(x);
        bytes[at + 1] = static_cast<uint8_t>(x >> 8);
    }
    void Put32(size_t at, uint32_t x) {
        Put16(at, static_cast<uint16_t>(x));
        Put16(at + 2, static_cast<uint16_t>(x >> 16));
    }
    void Put64(size_t at, uint64_t x) {
        Put32(at, static_cast<uint32_t>(x));
        Put32(at + 4, static_cast<uint32_t>(x >> 32));
    }
    size_t Grow(size_t count) {
        const size_t at = bytes.size();
        bytes.resize(at + count, 0);
        return at;
    }
};

// Raises Da10StreamError, naming `what`, for a value above 4294967295.
uint32_t ToDword(size_t n, const char* what) {
    if (n > std::numeric_limits<uint32_t>::max()) Fail(std::string(what) + " does not fit 32 bits");
    return static_cast<uint32_t>(n);
}

// Writes the VARIANT (and a string after it) at the end of the buffer.
void WriteValue(Writer& w, const Variant& value) {
    const size_t v = w.Grow(kDa10VariantSize);
    const size_t data = v + 8;
    VarType type = value.Type();
    switch (type) {
    case vtEMPTY:
    case vtNULL: break;
    case vtI1: w.bytes[data] = static_cast<uint8_t>(value.SignedValue()); break;
    case vtUI1: w.bytes[data] = static_cast<uint8_t>(value.UnsignedValue()); break;
    case vtI2: w.Put16(data, static_cast<uint16_t>(value.SignedValue())); break;
    case vtUI2: w.Put16(data, static_cast<uint16_t>(value.UnsignedValue())); break;
    case vtI4:
    case vtINT:
    // ERROR is stored as its signed 32-bit code, which ReadValue turns back into an error through
    // FromError.
    case vtERROR: w.Put32(data, static_cast<uint32_t>(value.SignedValue())); break;
    case vtUI4:
    case vtUINT: w.Put32(data, static_cast<uint32_t>(value.UnsignedValue())); break;
    case vtI8: w.Put64(data, static_cast<uint64_t>(value.SignedValue())); break;
    case vtUI8: w.Put64(data, value.UnsignedValue()); break;
    // R4 is narrowed from the double to float before its bits are stored.
    case vtR4: w.Put32(data, std::bit_cast<uint32_t>(static_cast<float>(value.DoubleValue()))); break;
    case vtR8:
    case vtDATE: w.Put64(data, std::bit_cast<uint64_t>(value.DoubleValue())); break;
    case vtCY: w.Put64(data, static_cast<uint64_t>(value.CurrencyValue().scaled)); break;
    // True is written as kVariantTrue, false as 0.
    case vtBOOL: w.Put16(data, value.BoolValue() ? kVariantTrue : 0); break;
    case vtBSTR: {
        const std::u16string text = Utf8ToUtf16(value.StringValue());
        const uint32_t byteCount = ToDword(text.size() * 2, "a string's length");
        // The extra 2 bytes are the NUL, which needs no write because Grow zero-fills.
        const size_t count = w.Grow(kBstrCountSize + text.size() * 2 + 2);
        w.Put32(count, byteCount);
        for (size_t i = 0; i < text.size(); ++i) w.Put16(count + kBstrCountSize + 2 * i, text[i]);
        break;
    }
    default: type = vtEMPTY; break;  // what the stream cannot carry goes as Empty
    }
    // Written after the switch so the stream carries Empty for any type it could not write.
    w.Put16(v, type);
}

}  // namespace

// Checks are made in this order: the bytes must hold the 20-byte header; the header's size must be
// at least 20 and no more than the bytes given; the item headers must fit that size. Each value
// offset must lie past the item headers and leave 16 bytes before the size. Everything is then
// read from the span bounded by the size.
Da10Stream ReadDa10Stream(std::span<const uint8_t> bytes, bool withTime) {
    if (bytes.size() < kDa10GroupHeaderSize)
        Fail("the " + std::to_string(bytes.size()) + " bytes are shorter than the " +
             std::to_string(kDa10GroupHeaderSize) + "-byte group header");
    const uint32_t size = Get32(bytes, 0);
    if (size < kDa10GroupHeaderSize)
        Fail("the stream's size " + std::to_string(size) + " is smaller than the " +
             std::to_string(kDa10GroupHeaderSize) + "-byte group header");
    if (size > bytes.size())
        Fail("the stream's size " + std::to_string(size) + " exceeds the " + std::to_string(bytes.size()) +
             " bytes received");
    // Bytes past the stream's own size are ignored from here on.
    const std::span<const uint8_t> stream = bytes.first(size);

    const uint32_t count = Get32(stream, 4);
    Da10Stream result;
    result.clientGroup = Get32(stream, 8);
    result.transactionId = Get32(stream, 12);
    result.status = static_cast<int32_t>(Get32(stream, 16));

    const uint64_t itemSize = withTime ? kDa10ItemHeaderTimeSize : kDa10ItemHeaderSize;
    // Computed in 64 bits so a huge count cannot wrap. Example: 3 items with time need 20 + 3 × 20
    // = 80 bytes.
    const uint64_t headersEnd = kDa10GroupHeaderSize + uint64_t{count} * itemSize;
    if (headersEnd > size)
        Fail(std::to_string(count) + " item headers of " + std::to_string(itemSize) + " bytes need " +
             std::to_string(headersEnd) + " bytes, more than the " + std::to_string(size) + "-byte stream");
    // Reserved only after the check above, so the count is at most (size − 20) / itemSize and the
    // allocation is bounded by the bytes received.
    result.items.reserve(count);
    // All decoded strings together may use at most the stream's size in bytes.
    uint64_t stringBudget = size;

    for (size_t i = 0; i < count; ++i) {
        // h + itemSize never exceeds headersEnd, which was checked against the size.
        const size_t h = kDa10GroupHeaderSize + i * static_cast<size_t>(itemSize);
        Da10StreamItem& item = result.items.emplace_back();
        item.clientHandle = Get32(stream, h);
        const uint32_t offset = Get32(stream, h + 4);
        item.quality = Get16(stream, h + 8);
        // Bytes 10–11 of the header are reserved and skipped; the FILETIME starts at 12.
        if (withTime) item.fileTime = Get64(stream, h + 12);
        // An offset inside the item headers would read header bytes as a value.
        if (offset < headersEnd)
            Fail("value offset " + std::to_string(offset) + " of item " + std::to_string(i) +
                 " lies inside the item headers, which end at " + std::to_string(headersEnd));
        // only the type and the 8 bytes of data are read: a 32-bit server's VARIANT is 16 bytes
        if (uint64_t{offset} + kDa10VariantSize32 > size)
            Fail("value offset " + std::to_string(offset) + " of item " + std::to_string(i) + " lies outside the " +
                 std::to_string(size) + "-byte stream");
        // A false result leaves the value Empty and marks the item.
        item.unsupportedType = !ReadValue(stream, offset, i, stringBudget, item.value);
    }
    return result;
}

// The header and all item headers are grown first as zeros. Each item then gets 8-byte padding,
// its offset and its VARIANT (plus any string) appended at the end. The size at offset 0 is filled
// in only when the buffer is complete.
std::vector<uint8_t> WriteDa10Stream(const Da10Stream& stream, bool withTime) {
    const size_t itemSize = withTime ? kDa10ItemHeaderTimeSize : kDa10ItemHeaderSize;
    const uint32_t count = ToDword(stream.items.size(), "the item count");
    Writer w;
    w.Grow(kDa10GroupHeaderSize + size_t{count} * itemSize);
    w.Put32(4, count);
    w.Put32(8, stream.clientGroup);
    w.Put32(12, stream.transactionId);
    w.Put32(16, static_cast<uint32_t>(stream.status));
    for (size_t i = 0; i < count; ++i) {
        const Da10StreamItem& item = stream.items[i];
        const size_t h = kDa10GroupHeaderSize + i * itemSize;
        // The padding brings the end to a multiple of 8. Example: 2 items without time end their
        // headers at 44, so 4 bytes are added and the first VARIANT starts at 48.
        w.Grow((8 - w.bytes.size() % 8) % 8);  // VARIANTs sit 8-byte aligned, as in a server's memory
        w.Put32(h, item.clientHandle);
        // The offset is the buffer's end after padding, which is where WriteValue will place the
        // VARIANT.
        w.Put32(h + 4, ToDword(w.bytes.size(), "a value offset"));
        w.Put16(h + 8, item.quality);
        if (withTime) w.Put64(h + 12, item.fileTime);
        WriteValue(w, item.value);
    }
    // The size is known only now, so it is written last.
    w.Put32(0, ToDword(w.bytes.size(), "the stream's size"));
    return std::move(w.bytes);
}

// The count comes first here, unlike in the data stream. There is no size field, so only the
// length of the bytes bounds the items, and bytes after the last item are ignored.
Da10WriteStream ReadDa10WriteStream(std::span<const uint8_t> bytes) {
    if (bytes.size() < kDa10WriteHeaderSize)
        Fail("the write completion's " + std::to_string(bytes.size()) + " bytes are shorter than its " +
             std::to_string(kDa10WriteHeaderSize) + "-byte header");
    const uint32_t count = Get32(bytes, 0);
    // Computed in 64 bits so a count near 4 billion cannot wrap below the bytes' length.
    const uint64_t end = kDa10WriteHeaderSize + uint64_t{count} * kDa10WriteItemSize;
    if (end > bytes.size())
        Fail("the write completion's " + std::to_string(count) + " items need " + std::to_string(end) +
             " bytes, more than the " + std::to_string(bytes.size()) + " received");
    Da10WriteStream result;
    result.clientGroup = Get32(bytes, 4);
    result.transactionId = Get32(bytes, 8);
    result.status = static_cast<int32_t>(Get32(bytes, 12));
    // Reserved only after the bound check, so the count is backed by the bytes given.
    result.items.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t at = kDa10WriteHeaderSize + i * kDa10WriteItemSize;
        result.items.emplace_back(Get32(bytes, at), static_cast<int32_t>(Get32(bytes, at + 4)));
    }
    return result;
}

// Every field has a fixed place, so the buffer is grown once and filled in place; ToDword rejects
// an item count that does not fit 32 bits.
std::vector<uint8_t> WriteDa10WriteStream(const Da10WriteStream& stream) {
    Writer w;
    w.Grow(kDa10WriteHeaderSize + stream.items.size() * kDa10WriteItemSize);
    w.Put32(0, ToDword(stream.items.size(), "the item count"));
    w.Put32(4, stream.clientGroup);
    w.Put32(8, stream.transactionId);
    w.Put32(12, static_cast<uint32_t>(stream.status));
    for (size_t i = 0; i < stream.items.size(); ++i) {
        const size_t at = kDa10WriteHeaderSize + i * kDa10WriteItemSize;
        w.Put32(at, stream.items[i].first);
        w.Put32(at + 4, static_cast<uint32_t>(stream.items[i].second));
    }
    return std::move(w.bytes);
}

}  // namespace vela::com
