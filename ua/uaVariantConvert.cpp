/*
 * Converts values between the ua variant and the OLE-style Variant in both directions. Reading
 * goes through ToVariant, which maps each scalar with ScalarToVariant and chooses an array's
 * element type with ArrayElementType. Writing goes through VariantToUaVariant, which takes the
 * built-in type from the Variant's own type, or CreateUaVariant, which uses the node's type. Both
 * end in ScalarFrom or CreateArray, where Fitted keeps integers within the target's range.
 * createNullScalar and createNullArray build zero-valued defaults for a given type. Values that
 * cannot be converted raise VariantError with a type-mismatch or overflow code.
 */
#include "ua/uaVariantConvert.h"

#include <cstdint>

namespace vela::ua {
namespace {

// What cannot become the node's type is a type mismatch, as the OLE change of type has it.
[[noreturn]] void Mismatch(const std::string& text) { throw VariantError(kDispETypeMismatch, text); }
[[noreturn]] void NotAsVariant() { Mismatch("data type not supported as variant"); }

// Each byte becomes one vtUI1 element, so a byte string reads as a one-dimensional byte array.
Variant Bytes(const uaByteString& bytes) {
    std::vector<Variant> elements;
    elements.reserve(bytes.size());
    for (uint8_t b : bytes) elements.emplace_back(b);
    return Variant::FromElements(vtUI1, elements);
}

// A body-less object reads as the text "none body", a binary body as a byte array and an XML body
// as its string; any other encoding gives an empty Variant.
Variant ExtensionObjectValue(const uaExtensionObject& eo) {
    switch (eo.fEncoding) {
        case uaExtensionObject::eo_None: return Variant("none body");
        case uaExtensionObject::eo_BinaryBody: return Bytes(eo.fBinaryBody);
        case uaExtensionObject::eo_XmlBody: return Variant(eo.fXmlBody);
        default: return Variant();
    }
}

// Compound ua types are reduced to text or one part: Guid and NodeId as their string form,
// QualifiedName as its name only, LocalizedText as its text only and DiagnosticInfo as its
// additional info. DataValue and nested Variant recurse through ToVariant, and StatusCode reads as
// an unsigned 32-bit number. A type outside the switch falls through to Null.
Variant ScalarToVariant(uaBuildInType type, const uaScalar& v) {
    switch (type) {
        case bit_null: return Variant::Null();
        case bit_Boolean: return Variant(std::get<bool>(v));
        case bit_SByte: return Variant(std::get<int8_t>(v));
        case bit_Byte: return Variant(std::get<uint8_t>(v));
        case bit_Int16: return Variant(std::get<int16_t>(v));
        case bit_UInt16: return Variant(std::get<uint16_t>(v));
        case bit_Int32: return Variant(std::get<int32_t>(v));
        case bit_UInt32: case bit_StatusCode: return Variant(std::get<uint32_t>(v));
        case bit_Int64: return Variant(std::get<int64_t>(v));
        case bit_UInt64: return Variant(std::get<uint64_t>(v));
        case bit_Float: return Variant(std::get<float>(v));
        case bit_Double: return Variant(std::get<double>(v));
        case bit_DateTime: return Variant::FromDate(std::get<double>(v));
        case bit_String: case bit_XmlElement: return Variant(std::get<std::string>(v));
        case bit_Guid: return Variant(std::get<uaGuid>(v).ToString());
        case bit_ByteString: return Bytes(std::get<uaByteString>(v));
        case bit_NodeId: return Variant(std::get<uaNodeId>(v).ToString());
        case bit_ExpandedNodeId: return Variant(std::get<Box<uaExpandedNodeId>>(v)->ToString());
        case bit_QualifiedName: return Variant(std::get<uaQualifiedName>(v).fName);
        case bit_LocalizedText: return Variant(std::get<Box<uaLocalizedText>>(v)->fText);
        case bit_ExtensionObject: return ExtensionObjectValue(*std::get<Box<uaExtensionObject>>(v));
        case bit_DataValue: return ValueToVariant(*std::get<Box<uaDataValue>>(v));
        case bit_Variant: return ToVariant(*std::get<Box<uaVariant>>(v));
        case bit_DiagnosticInfo: return Variant(std::get<Box<uaDiagnosticInfo>>(v)->fAdditionalInfo);
    }
    return Variant::Null();
}

// ByteString, ExtensionObject and Variant elements stay Variants, because each may itself be an
// array. Every type not listed, such as Guid, NodeId or String, becomes a string element.
VarType ArrayElementType(uaBuildInType type) {
    switch (type) {
        case bit_Boolean: return vtBOOL;
        case bit_SByte: return vtI1;
        case bit_Byte: return vtUI1;
        case bit_Int16: return vtI2;
        case bit_UInt16: return vtUI2;
        case bit_Int32: return vtI4;
        case bit_UInt32: case bit_StatusCode: return vtUI4;
        case bit_Int64: return vtI8;
        case bit_UInt64: return vtUI8;
        case bit_Float: return vtR4;
        case bit_Double: return vtR8;
        case bit_DateTime: return vtDATE;
        case bit_ByteString: case bit_ExtensionObject: case bit_Variant: return vtVARIANT;
        default: return vtBSTR;
    }
}

// The platform-width vtINT and vtUINT count as integers too, so they take the signedness checks in
// Fitted.
bool IsSignedInteger(VarType t) { return t == vtI1 || t == vtI2 || t == vtI4 || t == vtI8 || t == vtINT; }
bool IsUnsignedInteger(VarType t) { return t == vtUI1 || t == vtUI2 || t == vtUI4 || t == vtUI8 || t == vtUINT; }

[[noreturn]] void RaiseOverflow(VarType from, VarType to) {
    throw VariantError(kDispEOverflow,
                       "Overflow converting a value of type " + VarTypeName(from) + " to type " + VarTypeName(to));
}

// A value for a node must fit the node's type. Across signedness OLE changes integers by bit
// pattern; a node takes them by value: -1 written to a UInt16 is out of range, not 65535.
Variant Fitted(const Variant& value, VarType target) {
    // Example: -1 (I4) to vtUI2 raises overflow here, where a bit-pattern change would give 65535.
    const VarType from = value.Type();
    if (IsSignedInteger(from) && IsUnsignedInteger(target)) {
        if (value.SignedValue() < 0) RaiseOverflow(from, target);
        // The nonnegative value is re-based as UI8 first, so ChangeType sees an
        // unsigned-to-unsigned conversion.
        return Variant(static_cast<uint64_t>(value.SignedValue())).ChangeType(target);
    }
    if (IsUnsignedInteger(from) && IsSignedInteger(target)) {
        // A UI8 above INT64_MAX cannot be any signed type, so it is rejected before re-basing as
        // I8.
        if (value.UnsignedValue() > static_cast<uint64_t>(INT64_MAX)) RaiseOverflow(from, target);
        return Variant(static_cast<int64_t>(value.UnsignedValue())).ChangeType(target);
    }
    // Same-signedness and non-integer conversions are left wholly to ChangeType.
    return value.ChangeType(target);
}

// Both return the fitted value widened to 64 bits; callers narrow it with a cast to the field's
// own width.
int64_t SignedIn(const Variant& value, VarType target) { return Fitted(value, target).SignedValue(); }
uint64_t UnsignedIn(const Variant& value, VarType target) { return Fitted(value, target).UnsignedValue(); }

}  // namespace

// Only an array is accepted, even a string is a mismatch; each element must fit a byte, so an
// element of -1 raises overflow.
uaByteString BytesOf(const Variant& value) {
    if (!value.IsArray()) Mismatch("a byte string needs an array of bytes");
    uaByteString bytes;
    bytes.reserve(value.Array().Elements().size());
    for (const Variant& b : value.Array().Elements()) bytes.push_back(static_cast<uint8_t>(UnsignedIn(b, vtUI1)));
    return bytes;
}

namespace {

// Chooses the ua scalar for one Variant by the target built-in type. Integer targets pass through
// Fitted, Float is fitted to R4 before narrowing, and DateTime is changed to vtDATE and stored as
// its double. QualifiedName gets namespace 0 and LocalizedText an empty locale. Types with no
// scalar form here, including null, ExtensionObject, DataValue, Variant and DiagnosticInfo, raise
// the not-supported mismatch.
uaScalar ScalarFrom(const Variant& value, uaBuildInType type) {
    switch (type) {
        case bit_Boolean: return value.ToBool();
        case bit_SByte: return static_cast<int8_t>(SignedIn(value, vtI1));
        case bit_Byte: return static_cast<uint8_t>(UnsignedIn(value, vtUI1));
        case bit_Int16: return static_cast<int16_t>(SignedIn(value, vtI2));
        case bit_UInt16: return static_cast<uint16_t>(UnsignedIn(value, vtUI2));
        case bit_Int32: return static_cast<int32_t>(SignedIn(value, vtI4));
        case bit_UInt32: return static_cast<uint32_t>(UnsignedIn(value, vtUI4));
        case bit_StatusCode:
            // a bit field: clients with only signed integers give its high codes as negative I4
            if (value.Type() == vtI4 || value.Type() == vtINT)
                return static_cast<uint32_t>(static_cast<int32_t>(value.SignedValue()));
            return static_cast<uint32_t>(UnsignedIn(value, vtUI4));
        case bit_Int64: return SignedIn(value, vtI8);
        case bit_UInt64: return UnsignedIn(value, vtUI8);
        case bit_Float: return static_cast<float>(Fitted(value, vtR4).DoubleValue());
        case bit_Double: return value.ToDouble();
        case bit_DateTime: return value.ChangeType(vtDATE).DoubleValue();
        case bit_String: case bit_XmlElement: return value.ToString();
        case bit_Guid: return uaGuid::Parse(value.ToString());
        case bit_ByteString: return BytesOf(value);
        case bit_NodeId: return uaNodeId::Parse(value.ToString(), true);
        case bit_ExpandedNodeId: return uaExpandedNodeId::Parse(value.ToString());
        case bit_QualifiedName: return uaQualifiedName{0, value.ToString()};
        case bit_LocalizedText: return uaLocalizedText{"", value.ToString()};
        default: NotAsVariant();
    }
}

// Rejects any array that is not one-dimensional before elements are looked at, so a 2-D array
// fails whatever the type.
const std::vector<Variant>& ArrayElements(const Variant& value) {
    const VariantArray& array = value.Array();
    if (array.Dimensions() != 1) Mismatch("only one-dimensional arrays can be written");
    return array.Elements();
}

std::optional<uaVariant> CreateArray(const Variant& value, uaBuildInType type) {
    // A null type yields an empty ua variant, not nullopt, without checking the array's
    // dimensions.
    if (type == bit_null) return uaVariant();
    std::vector<uaScalar> elements;
    const auto& items = ArrayElements(value);
    elements.reserve(items.size());
    if (type == bit_ExtensionObject) {
        // the array's data taken as bytes
        for (uint8_t b : BytesOf(value)) elements.emplace_back(b);
        return uaVariant::Array(bit_Byte, std::move(elements));
    }
    if (type == bit_Variant) {
        for (const Variant& item : items) {
            auto converted = VariantToUaVariant(item);
            // Elements that convert to nothing, such as Null or Empty, are kept as empty boxed ua
            // variants, so the length is preserved.
            elements.emplace_back(Box<uaVariant>(converted ? std::move(*converted) : uaVariant()));
        }
        return uaVariant::Array(bit_Variant, std::move(elements));
    }
    // DataValue and DiagnosticInfo arrays cannot be written; every other type converts element by
    // element through ScalarFrom.
    if (type == bit_DataValue || type == bit_DiagnosticInfo) NotAsVariant();
    for (const Variant& item : items) elements.push_back(ScalarFrom(item, type));
    return uaVariant::Array(type, std::move(elements));
}

}  // namespace

// An absent value reads as Null.
Variant ToVariant(const std::optional<uaVariant>& value) { return value ? ToVariant(*value) : Variant::Null(); }

Variant ToVariant(const uaVariant& value) {
    const uaBuildInType type = value.fType.fBuildInType;
    if (type == bit_null) return Variant::Null();
    if (!value.IsArray()) return ScalarToVariant(type, value.fScalar);
    const VarType element = ArrayElementType(type);
    std::vector<Variant> items;
    items.reserve(value.fArray.size());
    for (const uaScalar& s : value.fArray) {
        Variant v = ScalarToVariant(type, s);
        // String-typed arrays get each element forced to text; if ToString throws, the element
        // becomes "" rather than failing the whole array. Elements that are themselves arrays are
        // left as they are.
        if (element == vtBSTR && !v.IsArray()) {
            try {
                v = Variant(v.ToString());
            } catch (const Exception&) {
                v = Variant(std::string());
            }
        }
        items.push_back(std::move(v));
    }
    return Variant::FromElements(element, items);
}

// Only the data value's fValue is read.
Variant ValueToVariant(const uaDataValue& value) { return ToVariant(value.fValue); }

namespace {

// Scalars print through ToString, giving "" when that throws; arrays print as bracketed, " |
// "-separated lists, recursing into nested arrays.
std::string TextOf(const Variant& v) {
    if (!v.IsArray()) {
        try {
            return v.ToString();
        } catch (const Exception&) {
            return {};
        }
    }
    std::string text = "[";
    const auto& elements = v.Array().Elements();
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i) text += " | ";
        text += TextOf(elements[i]);
    }
    return text + "]";
}

}  // namespace

// Example: an Int32 array holding 1 and 2 prints as "[1 | 2]".
std::string VariantText(const uaVariant& value) { return TextOf(ToVariant(value)); }

uaBuildInType VariantToUADatatype(const Variant& value) {
    // The mask drops the array flag, so an array maps to the type of its elements.
    switch (value.Type() & vtTypeMask) {
        case vtEMPTY: case vtNULL: case vtUNKNOWN: return bit_null;
        case vtI2: return bit_Int16;
        case vtI4: return bit_Int32;
        case vtR4: return bit_Float;
        // Currency is written as Double.
        case vtR8: case vtCY: return bit_Double;
        case vtDATE: return bit_DateTime;
        case vtBSTR: case vtDISPATCH: case vtERROR: case 0x0100: case 0x0102: return bit_String;
        case vtBOOL: return bit_Boolean;
        case vtVARIANT: case 0x0101: return bit_Variant;
        case vtI1: return bit_SByte;
        case vtUI1: return bit_Byte;
        case vtUI2: return bit_UInt16;
        case vtUI4: return bit_UInt32;
        case vtI8: return bit_Int64;
        case vtUI8: return bit_UInt64;
        // Every other Variant type, for example vtINT, raises the not-supported mismatch.
        default: NotAsVariant();
    }
}

std::optional<uaVariant> VariantToUaVariant(const Variant& value) {
    const uaBuildInType type = VariantToUADatatype(value);
    // Empty, Null and Unknown values give no ua variant at all.
    if (type == bit_null) return std::nullopt;
    if (value.IsArray()) return CreateArray(value, type);
    return uaVariant::Scalar(type, ScalarFrom(value, type));
}

std::optional<uaVariant> CreateUaVariant(const Variant& value, uaBuildInType type) {
    if (value.IsNull()) return std::nullopt;
    // An array meant for a ByteString node whose elements are not Variants is one byte string, so
    // it skips CreateArray and is read through BytesOf. Example: a UI1 array gives one ByteString
    // scalar, while a VARIANT array gives an array of byte strings. Arrays are handled before the
    // null-type test, so an array for a null type yields an empty ua variant while a scalar yields
    // nullopt.
    if (value.IsArray() && (type != bit_ByteString || value.ElementType() == vtVARIANT))
        return CreateArray(value, type);
    if (type == bit_null) return std::nullopt;
    // A Variant-typed node takes whatever ua type matches the value itself.
    if (type == bit_Variant) return VariantToUaVariant(value);
    return uaVariant::Scalar(type, ScalarFrom(value, type));
}

// Zero values per type: false, numeric zeros, 0.0 for DateTime, empty strings and byte strings,
// and the node id parsed from "0". DataValue, Variant, DiagnosticInfo and null-less unknown types
// raise the not-supported mismatch.
std::optional<uaVariant> createNullScalar(uaBuildInType type) {
    switch (type) {
        case bit_null: return std::nullopt;
        case bit_Boolean: return uaVariant::Scalar(type, false);
        case bit_SByte: return uaVariant::Scalar(type, int8_t{0});
        case bit_Byte: return uaVariant::Scalar(type, uint8_t{0});
        case bit_Int16: return uaVariant::Scalar(type, int16_t{0});
        case bit_UInt16: return uaVariant::Scalar(type, uint16_t{0});
        case bit_Int32: return uaVariant::Scalar(type, int32_t{0});
        case bit_UInt32: case bit_StatusCode: return uaVariant::Scalar(type, uint32_t{0});
        case bit_Int64: return uaVariant::Scalar(type, int64_t{0});
        case bit_UInt64: return uaVariant::Scalar(type, uint64_t{0});
        case bit_Float: return uaVariant::Scalar(type, 0.0f);
        case bit_Double: case bit_DateTime: return uaVariant::Scalar(type, 0.0);
        case bit_String: case bit_XmlElement: return uaVariant::Scalar(type, std::string());
        case bit_Guid: return uaVariant::Scalar(type, uaGuid{});
        case bit_ByteString: return uaVariant::Scalar(type, uaByteString{});
        case bit_NodeId: return uaVariant::Scalar(type, uaNodeId::Parse("0"));
        case bit_ExpandedNodeId: return uaVariant::Scalar(type, uaExpandedNodeId{uaNodeId::Parse("0"), "", 0});
        case bit_QualifiedName: return uaVariant::Scalar(type, uaQualifiedName{});
        case bit_LocalizedText: return uaVariant::Scalar(type, uaLocalizedText{});
        case bit_ExtensionObject: return uaVariant::Scalar(type, uaExtensionObject{});
        default: NotAsVariant();
    }
}

std::optional<uaVariant> createNullArray(size_t length, uaBuildInType type) {
    if (type == bit_null) return std::nullopt;
    // Built-in types ordered after bit_Variant, such as DiagnosticInfo, are refused.
    if (type > bit_Variant) throw Exception("data type not supported as array");
    uaScalar zero;
    // DataValue and Variant have no scalar default, so their elements are default boxes. Other
    // types take createNullScalar's value, which throws for types it refuses.
    if (type == bit_DataValue) zero = Box<uaDataValue>();
    else if (type == bit_Variant) zero = Box<uaVariant>();
    else zero = createNullScalar(type)->fScalar;
    // Every element is a copy of the same zero value; a length of 0 gives an empty array.
    return uaVariant::Array(type, std::vector<uaScalar>(length, zero));
}

std::optional<uaVariant> createNullArray(size_t length, const uaTypeInfo& type) {
    // A negative value rank marks a scalar type, which cannot take an array.
    if (type.fValueRank < 0) throw Exception("data type not an array");
    return createNullArray(length, type.fBuildInType);
}

}  // namespace vela::ua
