/*
 * Tests the reader and writer of DA 1.0 data streams. Such a stream is a group header, then one
 * item header per item (with or without an 8-byte file time), then values stored as VARIANTs at
 * offsets the item headers name; a BSTR's byte count and text follow its VARIANT. The Bytes
 * builder lays out streams by hand. This lets the writer's output be compared with an independent
 * layout, and lets the reader be fed loose or malformed input. Round trips pass items through
 * WriteDa10Stream and then ReadDa10Stream. Hostile streams must raise Da10StreamError with a given
 * phrase in the message, and write-completion blocks have a separate format of their own.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "com/Da10Stream.h"

namespace vela::com {
namespace {

// Builds streams byte by byte, as a server (or a broken one) would lay them out.
class Bytes {
public:
    // Each wider writer below puts its low half first, so every value ends up little endian:
    // U32(0x11223344) appends 44 33 22 11.
    Bytes& U8(uint8_t x) {
        v.push_back(x);
        return *this;
    }
    Bytes& U16(uint16_t x) { return U8(static_cast<uint8_t>(x)).U8(static_cast<uint8_t>(x >> 8)); }
    Bytes& U32(uint32_t x) { return U16(static_cast<uint16_t>(x)).U16(static_cast<uint16_t>(x >> 16)); }
    Bytes& U64(uint64_t x) { return U32(static_cast<uint32_t>(x)).U32(static_cast<uint32_t>(x >> 32)); }
    // the group header with its size filled in by Finish
    Bytes& Header(uint32_t count, uint32_t group = 0, uint32_t transaction = 0, int32_t status = 0) {
        // The leading zero holds the place of the stream's size, which Finish overwrites. With it
        // come the count, group, transaction and status: 20 bytes in all.
        return U32(0).U32(count).U32(group).U32(transaction).U32(static_cast<uint32_t>(status));
    }
    Bytes& Item(uint32_t handle, uint32_t offset, bool withTime, uint16_t quality = 0xC0, uint64_t fileTime = 0) {
        // Handle, value offset, quality and a zero 16-bit word make 12 bytes; the file time adds 8
        // more, giving 20.
        U32(handle).U32(offset).U16(quality).U16(0);
        return withTime ? U64(fileTime) : *this;
    }
    // a VARIANT whose pointer-sized data field holds garbage where the type does not use it
    Bytes& Var(uint16_t vt, uint64_t data = 0) { return U16(vt).U16(0x1111).U16(0x2222).U16(0x3333).U64(data).U64(~0ULL); }
    Bytes& Bstr(const std::u16string& text, bool nul = true) {
        // The count is in bytes, twice the UTF-16 units, and excludes the terminator. Leaving the
        // terminator out lets a stream end right after the text.
        U32(static_cast<uint32_t>(text.size() * 2));
        for (const char16_t c : text) U16(c);
        return nul ? U16(0) : *this;
    }
    // the stream's size: the bytes so far unless given
    std::vector<uint8_t> Finish(std::optional<uint32_t> size = std::nullopt) {
        // A size other than the bytes written lets a test declare a stream larger or smaller than
        // its buffer.
        const uint32_t n = size.value_or(static_cast<uint32_t>(v.size()));
        std::memcpy(v.data(), &n, 4);  // little endian host, as every target of the project
        return v;
    }
    size_t Size() const { return v.size(); }

    std::vector<uint8_t> v;
};

// The stride between item headers, which fixes where the values may begin.
size_t ItemHeaderSize(bool withTime) { return withTime ? kDa10ItemHeaderTimeSize : kDa10ItemHeaderSize; }

// Reads a little-endian dword at a byte offset, so tests can inspect the size field and item
// offsets in the writer's output.
uint32_t Dword(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// read differs from written only where the stream cannot carry the type: INT and UINT come back as
// I4 and UI4, and DECIMAL and arrays come back as Empty.
struct RoundTripCase {
    const char* name;
    Variant written;
    Variant read;  // what the reader gives back
};

std::vector<RoundTripCase> RoundTripCases() {
    return {
        {"Empty", Variant(), Variant()},
        {"Null", Variant::Null(), Variant::Null()},
        {"I1", Variant(int8_t{-128}), Variant(int8_t{-128})},
        {"UI1", Variant(uint8_t{255}), Variant(uint8_t{255})},
        {"I2", Variant(int16_t{-32768}), Variant(int16_t{-32768})},
        {"UI2", Variant(uint16_t{65535}), Variant(uint16_t{65535})},
        {"I4", Variant(std::numeric_limits<int32_t>::min()), Variant(std::numeric_limits<int32_t>::min())},
        {"UI4", Variant(uint32_t{0xFFFFFFFF}), Variant(uint32_t{0xFFFFFFFF})},
        {"INT as I4", Variant::FromInt(-5), Variant(int32_t{-5})},
        {"UINT as UI4", Variant::FromUInt(0x80000000u), Variant(uint32_t{0x80000000u})},
        {"I8", Variant(std::numeric_limits<int64_t>::min()), Variant(std::numeric_limits<int64_t>::min())},
        {"UI8", Variant(std::numeric_limits<uint64_t>::max()), Variant(std::numeric_limits<uint64_t>::max())},
        {"R4", Variant(-1.5e-30f), Variant(-1.5e-30f)},
        {"R8", Variant(6.02214076e300), Variant(6.02214076e300)},
        {"CY", Variant(Currency{-922337203685477580}), Variant(Currency{-922337203685477580})},
        {"DATE", Variant::FromDate(45292.75), Variant::FromDate(45292.75)},
        {"BOOL true", Variant(true), Variant(true)},
        {"BOOL false", Variant(false), Variant(false)},
        {"ERROR", Variant::FromError(static_cast<int32_t>(0x80004005)),
         Variant::FromError(static_cast<int32_t>(0x80004005))},
        {"BSTR empty", Variant(""), Variant("")},
        {"BSTR odd length", Variant("abc"), Variant("abc")},
        {"BSTR beyond ASCII and the BMP", Variant("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9D\x84\x9E"),
         Variant("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9D\x84\x9E")},
        {"DECIMAL goes as Empty", Variant(Decimal{0, 12345, 2, true}), Variant()},
        {"array goes as Empty", Variant::FromElements(vtI4, {Variant(1), Variant(2)}), Variant()},
    };
}

TEST(Da10Stream, EveryTakenTypeRoundTripsWithAndWithoutTime) {
    const std::vector<RoundTripCase> cases = RoundTripCases();
    for (const bool withTime : {true, false}) {
        SCOPED_TRACE(withTime ? "with time" : "without time");
        Da10Stream stream;
        stream.clientGroup = 0xCAFE;
        stream.transactionId = 77;
        stream.status = static_cast<int32_t>(0x00040000);
        // Handle, quality and file time all grow with the index, so items that were swapped or
        // lost show up in the checks.
        for (size_t i = 0; i < cases.size(); ++i) {
            Da10StreamItem& item = stream.items.emplace_back();
            item.clientHandle = static_cast<uint32_t>(1000 + i);
            item.quality = static_cast<uint16_t>(0xC0 + i);
            item.fileTime = 0x01D9'0000'0000'0000ULL + i;
            item.value = cases[i].written;
        }
        const std::vector<uint8_t> bytes = WriteDa10Stream(stream, withTime);
        // The first dword must state the total length of what the writer produced.
        ASSERT_EQ(Dword(bytes, 0), bytes.size());
        const Da10Stream read = ReadDa10Stream(bytes, withTime);
        EXPECT_EQ(read.clientGroup, 0xCAFEu);
        EXPECT_EQ(read.transactionId, 77u);
        EXPECT_EQ(read.status, 0x00040000);
        ASSERT_EQ(read.items.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            // Item i's offset field sits 4 bytes into its header. With time, item 2's offset field
            // is at 20 + 2*20 + 4 = 64.
            const size_t offset = Dword(bytes, kDa10GroupHeaderSize + i * ItemHeaderSize(withTime) + 4);
            // The writer must place values on 8-byte boundaries and never inside the item headers.
            EXPECT_EQ(offset % 8, 0u);
            EXPECT_GE(offset, kDa10GroupHeaderSize + cases.size() * ItemHeaderSize(withTime));
            EXPECT_EQ(read.items[i].clientHandle, 1000 + i);
            EXPECT_EQ(read.items[i].quality, 0xC0 + i);
            // Without time the reader has no file time to give and reports 0.
            EXPECT_EQ(read.items[i].fileTime, withTime ? 0x01D9'0000'0000'0000ULL + i : 0u);
            EXPECT_EQ(read.items[i].value.Type(), cases[i].read.Type());
            EXPECT_TRUE(read.items[i].value == cases[i].read) << read.items[i].value.ToString();
            EXPECT_FALSE(read.items[i].unsupportedType);
        }
    }
}

// The writer's bytes against a stream laid out by hand: the reader alone cannot catch a layout
// both sides get wrong the same way.
TEST(Da10Stream, WriterLaysOutTheServerFormat) {
    Da10Stream stream;
    stream.clientGroup = 5;
    stream.transactionId = 6;
    stream.status = 1;
    stream.items.push_back({.clientHandle = 11, .quality = 0xC0, .fileTime = 0x0102030405060708ULL, .value = Variant("A")});
    stream.items.push_back({.clientHandle = 12, .quality = 0x18, .fileTime = 9, .value = Variant(true)});
    // headers end at 60; the string's VARIANT at 64 ends at 88, its count and text at 96
    Bytes b;
    b.Header(2, 5, 6, 1).Item(11, 64, true, 0xC0, 0x0102030405060708ULL).Item(12, 96, true, 0x18, 9).U32(0);
    // The writer zeroes the reserved words and the trailing 8 bytes, unlike Var's filler, so these
    // VARIANTs are spelled out field by field.
    b.U16(vtBSTR).U16(0).U16(0).U16(0).U64(0).U64(0).Bstr(u"A");
    // BOOL true is written as 0xFFFF in the first data word, with the rest zero.
    b.U16(vtBOOL).U16(0).U16(0).U16(0).U16(0xFFFF).U16(0).U32(0).U64(0);
    EXPECT_EQ(WriteDa10Stream(stream, true), b.Finish());

    Bytes plain;  // without time: headers end at 44, values at 48 and 80
    // The headers end at 44, and the trailing zero dword pads them to 48. The string's 24-byte
    // VARIANT, its count, its text and its NUL then end at 80.
    plain.Header(2, 5, 6, 1).Item(11, 48, false, 0xC0).Item(12, 80, false, 0x18).U32(0);
    plain.U16(vtBSTR).U16(0).U16(0).U16(0).U64(0).U64(0).Bstr(u"A");
    plain.U16(vtBOOL).U16(0).U16(0).U16(0).U16(0xFFFF).U16(0).U32(0).U64(0);
    EXPECT_EQ(WriteDa10Stream(stream, false), plain.Finish());
}

// With no items, the size and the count both reflect a bare 20-byte header, while the group,
// transaction and status still round-trip.
TEST(Da10Stream, EmptyStreamHasOnlyTheGroupHeader) {
    for (const bool withTime : {true, false}) {
        Da10Stream stream;
        stream.clientGroup = 3;
        stream.transactionId = 4;
        // A negative status checks that the signed value survives.
        stream.status = -1;
        const std::vector<uint8_t> bytes = WriteDa10Stream(stream, withTime);
        ASSERT_EQ(bytes.size(), kDa10GroupHeaderSize);
        EXPECT_EQ(Dword(bytes, 0), kDa10GroupHeaderSize);
        EXPECT_EQ(Dword(bytes, 4), 0u);
        const Da10Stream read = ReadDa10Stream(bytes, withTime);
        EXPECT_TRUE(read.items.empty());
        EXPECT_EQ(read.clientGroup, 3u);
        EXPECT_EQ(read.transactionId, 4u);
        EXPECT_EQ(read.status, -1);
    }
}

struct HostileCase {
    const char* name;
    bool withTime;
    std::vector<uint8_t> bytes;
    // The message only has to contain this text, not equal it.
    const char* says;  // part of the message
};

std::vector<HostileCase> HostileCases() {
    std::vector<HostileCase> cases;
    // One byte short of the group header.
    cases.push_back({"shorter than the group header", false, std::vector<uint8_t>(19, 0), "shorter than the 20-byte"});
    cases.push_back({"size below the group header", false, Bytes().Header(0).Finish(16), "size 16"});
    cases.push_back({"size past the buffer", true, Bytes().Header(0).Finish(21), "size 21"});
    cases.push_back({"size far past the buffer", true, Bytes().Header(0).Finish(0xFFFFFFFF), "size 4294967295"});
    // The buffer holds both 12-byte headers, but the declared size of 40 ends before their 44
    // bytes; the declared size decides.
    cases.push_back({"item headers past the size", false,
                     Bytes().Header(2).Item(1, 44, false).Item(2, 44, false).Var(vtI4).Finish(40), "2 item headers"});
    // Laid out without time but read with time, the headers need 20 + 2*20 = 60 bytes, while only
    // 44 are present.
    cases.push_back({"item headers with time past the stream", true,
                     Bytes().Header(2).Item(1, 44, false).Item(2, 44, false).Finish(), "need 60 bytes"});
    // The count times the header size must be checked without wrapping around.
    cases.push_back({"count of all ones", false, Bytes().Header(0xFFFFFFFF).Item(1, 32, false).Var(vtI4).Finish(),
                     "4294967295 item headers"});
    cases.push_back({"count of all ones with time", true, Bytes().Header(0xFFFFFFFF).Finish(), "4294967295 item headers"});
    {
        Bytes b;  // the message names the item and the stream's size
        // The headers end at 20 + 3*12 = 56. The two VARIANTs fill 56 to 104 and 16 zero bytes
        // follow, so the stream is 120 bytes and item 2's offset of 4000 lies beyond it. Items are
        // counted from zero.
        b.Header(3).Item(1, 56, false).Item(2, 80, false).Item(3, 4000, false).Var(vtI4).Var(vtI4);
        b.U64(0).U64(0);
        cases.push_back({"offset past the end", false, b.Finish(),
                         "DA 1.0 stream: value offset 4000 of item 2 lies outside the 120-byte stream"});
    }
    cases.push_back({"offset all ones", true, Bytes().Header(1).Item(1, 0xFFFFFFFF, true).Var(vtI4).Finish(),
                     "value offset 4294967295 of item 0"});
    // An offset inside the group header is reported with the same "inside the item headers"
    // wording.
    cases.push_back({"offset inside the group header", false, Bytes().Header(1).Item(1, 4, false).Var(vtI4).Finish(),
                     "inside the item headers"});
    cases.push_back({"offset inside the item headers", true,
                     Bytes().Header(2).Item(1, 60, true).Item(2, 40, true).Var(vtI4).Var(vtI4).Finish(),
                     "value offset 40 of item 1 lies inside the item headers, which end at 60"});
    // a value needs its type and 8 bytes of data: 16 bytes, a 32-bit server's VARIANT
    cases.push_back({"VARIANT straddling the end", false,
                     Bytes().Header(1).Item(1, 32, false).Var(vtI4).Finish(32 + 15), "value offset 32"});
    // The buffer reaches 64 bytes, but the declared 55 cuts off the VARIANT at 40 before 56, where
    // a 16-byte VARIANT would end.
    cases.push_back({"VARIANT straddling the size though the buffer holds it", false,
                     Bytes().Header(1).Item(1, 40, false).U64(0).Var(vtI4).Finish(55), "lies outside the 55-byte"});
    cases.push_back({"BSTR without room for its count", true,
                     Bytes().Header(1).Item(1, 40, true).Var(vtBSTR).U16(0).Finish(), "string length of item 0"});
    cases.push_back({"BSTR count past the end", false,
                     Bytes().Header(1).Item(1, 32, false).Var(vtBSTR).U32(100).U32(0x00410041).Finish(),
                     "100-byte string of item 0"});
    // Adding 0xFFFFFFFE to the position must not wrap past the end check.
    cases.push_back({"BSTR count that wraps 32 bits", false,
                     Bytes().Header(1).Item(1, 32, false).Var(vtBSTR).U32(0xFFFFFFFE).U32(0x00410041).Finish(),
                     "4294967294-byte string"});
    cases.push_back({"BSTR past the size though the buffer holds it", false,
                     Bytes().Header(1).Item(1, 32, false).Var(vtBSTR).Bstr(u"abcd").Finish(32 + 24 + 4 + 6),
                     "8-byte string"});
    cases.push_back({"odd BSTR count", false,
                     Bytes().Header(1).Item(1, 32, false).Var(vtBSTR).U32(3).U32(0x00410041).Finish(),
                     "odd byte count 3"});
    return cases;
}

// ADD_FAILURE rather than FAIL lets the loop go on to the remaining cases when one of them reads
// without error.
TEST(Da10Stream, HostileStreamsRaiseNamingTheFault) {
    for (const HostileCase& c : HostileCases()) {
        SCOPED_TRACE(c.name);
        try {
            (void)ReadDa10Stream(c.bytes, c.withTime);
            ADD_FAILURE() << "read without error";
        } catch (const Da10StreamError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(Da10Stream, AThirtyTwoBitServersLayoutIsReadToo) {
    // 16-byte VARIANTs: the last value ends 16 bytes after its offset, a string's count follows
    // the VARIANT at once
    Bytes b;
    // The headers end at 60, and the pad brings them to 64. The 16-byte BSTR VARIANT runs from 64
    // to 80, and the count, 20 bytes of text and the NUL reach 106, padded to 112. The R8 VARIANT
    // then ends the stream at 128, with no trailing 8 bytes.
    b.Header(2).Item(1, 64, true).Item(2, 112, true);
    b.U32(0);  // to the 8-byte boundary
    // The nonzero dword sits in the data field and must not be taken for the string's count.
    b.U16(vtBSTR).U16(0).U16(0).U16(0).U32(0x00123456).U32(0).Bstr(u"North tank");
    while (b.Size() % 8) b.U8(0);
    ASSERT_EQ(b.Size(), 112u);
    b.U16(vtR8).U16(0).U16(0).U16(0).U64(std::bit_cast<uint64_t>(12.5));
    const Da10Stream read = ReadDa10Stream(b.Finish(), true);
    ASSERT_EQ(read.items.size(), 2u);
    EXPECT_EQ(read.items[0].value, Variant("North tank"));
    EXPECT_EQ(read.items[1].value, Variant(12.5));
}

TEST(Da10Stream, ItemsSharingOneLongStringCannotMultiplyIt) {
    // every item names the same 4 KB string: the text made of the stream may not exceed it
    Bytes b;
    const uint32_t count = 400;
    b.Header(count);
    // Every offset is 20 + 400*12 = 4820, the first byte after the headers, so all 400 items name
    // one VARIANT and its 4096-byte text. The reader must refuse rather than decode that text 400
    // times.
    for (uint32_t i = 0; i < count; ++i) b.Item(i, 20 + count * 12, false);
    b.Var(vtBSTR).Bstr(std::u16string(2048, u'x'));
    try {
        (void)ReadDa10Stream(b.Finish(), false);
        FAIL() << "read without error";
    } catch (const Da10StreamError& e) {
        EXPECT_NE(std::string(e.what()).find("strings of its items"), std::string::npos) << e.what();
    }
}

TEST(Da10Stream, WriteCompletionsAreReadWithinTheirBlock) {
    Da10WriteStream written;
    written.clientGroup = 7;
    written.transactionId = 99;
    written.status = 1;
    written.items = {{1, 0}, {2, 0x0004000E}, {3, static_cast<int32_t>(0xC0040007)}};
    std::vector<uint8_t> bytes = WriteDa10WriteStream(written);
    ASSERT_EQ(bytes.size(), kDa10WriteHeaderSize + 3 * kDa10WriteItemSize);
    // The extra bytes must be ignored: the count alone bounds the items read.
    bytes.resize(bytes.size() + 13, 0xAB);  // a block larger than its content
    const Da10WriteStream read = ReadDa10WriteStream(bytes);
    EXPECT_EQ(read.clientGroup, 7u);
    EXPECT_EQ(read.transactionId, 99u);
    EXPECT_EQ(read.status, 1);
    EXPECT_EQ(read.items, written.items);

    // Blocks too short for their header, or for the items their count claims, must raise
    // Da10StreamError and not read past the end.
    for (const auto& [name, block] : std::vector<std::pair<const char*, std::vector<uint8_t>>>{
             {"shorter than the header", std::vector<uint8_t>(15, 0)},
             {"count past the block", Bytes().U32(3).U32(0).U32(0).U32(0).U64(0).U64(0).v},
             {"count of all ones", Bytes().U32(0xFFFFFFFF).U32(0).U32(0).U32(0).v}}) {
        SCOPED_TRACE(name);
        EXPECT_THROW((void)ReadDa10WriteStream(block), Da10StreamError);
    }
}

TEST(Da10Stream, UnsupportedTypeGivesEmptyAndTheRestStillReads) {
    constexpr VarType kByRef = 0x4000;
    for (const VarType vt : {VarType(vtArray | vtI4), VarType(kByRef | vtI4), vtDECIMAL, vtDISPATCH, vtUNKNOWN,
                             vtVARIANT, VarType(15), VarType(0x0FFF), VarType(0xFFFF)}) {
        SCOPED_TRACE(vt);
        Bytes b;
        // With time the headers end at 60, so the second VARIANT starts at 84, after the first
        // 24-byte one. Its data 0xFFFE read as I2 gives -2.
        b.Header(2).Item(1, 60, true).Item(2, 84, true).Var(vt, 0x1234).Var(vtI2, 0xFFFE);
        const Da10Stream read = ReadDa10Stream(b.Finish(), true);
        ASSERT_EQ(read.items.size(), 2u);
        EXPECT_TRUE(read.items[0].value.IsEmpty());
        EXPECT_TRUE(read.items[0].unsupportedType);
        EXPECT_EQ(read.items[1].value, Variant(int16_t{-2}));
        EXPECT_FALSE(read.items[1].unsupportedType);
    }
}

TEST(Da10Stream, ReaderTakesWhatServersWriteLoosely) {
    // values out of order, shared, unaligned, a string without NUL ending the stream, a lone
    // surrogate, a BOOL that is neither 0 nor -1, garbage in the VARIANT's pointer and reserved words
    Bytes b;
    // The headers end at 68, and the single zero byte puts the BOOL VARIANT at 69 and the UI1 at
    // 93. The BSTR at 117 is therefore unaligned, items 1 and 2 share the BOOL, and item 0's value
    // comes last.
    b.Header(4, 9, 8, 7).Item(1, 117, false).Item(2, 69, false).Item(3, 69, false).Item(4, 93, false);
    b.U8(0).Var(vtBOOL, 1).Var(vtUI1, 0xFFFFFF7F).Var(vtBSTR, 0xDEADBEEF).Bstr(u"x\xD800y", false);
    // The BSTR's VARIANT, count and 6 bytes of text run to the very end, with no NUL after them.
    ASSERT_EQ(b.Size(), 117u + 24 + 4 + 6);
    const Da10Stream read = ReadDa10Stream(b.Finish(), false);
    ASSERT_EQ(read.items.size(), 4u);
    // The lone surrogate becomes U+FFFD in the UTF-8 result.
    EXPECT_EQ(read.items[0].value, Variant("x\xEF\xBF\xBDy"));
    EXPECT_EQ(read.items[1].value, Variant(true));
    EXPECT_EQ(read.items[2].value, Variant(true));
    // Only the low byte of the UI1's data field counts, so the higher garbage bytes are dropped.
    EXPECT_EQ(read.items[3].value, Variant(uint8_t{0x7F}));
}

// The reader must stop at the size in the first dword and ignore any bytes after it.
TEST(Da10Stream, BytesBeyondTheStreamsSizeAreIgnored) {
    Da10Stream stream;
    stream.items.push_back({.clientHandle = 1, .quality = 0xC0, .fileTime = 2, .value = Variant("text")});
    std::vector<uint8_t> bytes = WriteDa10Stream(stream, true);
    const size_t size = bytes.size();
    bytes.resize(size + 100, 0xEE);  // a global memory block is often larger than asked for
    const Da10Stream read = ReadDa10Stream(bytes, true);
    ASSERT_EQ(read.items.size(), 1u);
    EXPECT_EQ(read.items[0].value, Variant("text"));
    EXPECT_EQ(read.items[0].fileTime, 2u);
}

}  // namespace
}  // namespace vela::com
