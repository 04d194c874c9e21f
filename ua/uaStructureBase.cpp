/*
 * Turns decoded field values into display text, writes and reads DateTime arrays, and unpacks
 * binary extension objects into typed items. FieldPrinter builds one JSON-like object: the
 * constructor opens it with the ClassId, each field call appends through Add, and Finish closes
 * it, so every field call must come between construction and Finish. Enum and nested values pass
 * through Nested, which quotes plain text but keeps text that already starts with '{' as a nested
 * object. ReadObject checks the extension object's encoding and type number before handing its
 * body to a binary decoder.
 */
#include "ua/uaStructureBase.h"

#include "base/Variant.h"
#include "ua/uaVariantConvert.h"

namespace vela::ua {

std::string EnumText(uaEnumText text, int32_t value) {
    const char* known = text ? text(value) : nullptr;
    // A missing lookup, or a lookup that knows no name for the value, yields "NONE " plus the
    // number, e.g. "NONE 7" for 7.
    return known ? std::string(known) : "NONE " + std::to_string(value);
}

std::string FieldText(bool v) { return v ? "True" : "False"; }
std::string FieldText(double v) { return Variant(v).ToString(); }
std::string FieldText(const std::string& v) { return v; }

// Two upper-case hex digits per byte with no separator, high nibble first, e.g. bytes 0x0A, 0xFF
// give "0AFF"; an empty string gives "".
std::string FieldText(const uaByteString& v) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(v.size() * 2);
    for (uint8_t b : v) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

std::string FieldText(const uaVariant& v) { return VariantText(v); }
// A data value without a value prints as the empty string.
std::string FieldText(const uaDataValue& v) { return v.fValue ? VariantText(*v.fValue) : std::string(); }

// Empty only when both parts are unset; otherwise info and code are joined by a blank, so no info
// and code 5 give " 5".
std::string FieldText(const uaDiagnosticInfo& v) {
    return v.fAdditionalInfo.empty() && v.fInnerStatusCode == 0 ? std::string()
                                                                 : v.fAdditionalInfo + " " + std::to_string(v.fInnerStatusCode);
}

// An empty vector goes out as the length -1 with no elements; otherwise the count is followed by
// each value in order.
void FieldEncoder::DateTimeArray(const char*, const std::vector<vela::DateTime>& values) {
    if (values.empty()) {
        e.Write(int32_t{-1});
        return;
    }
    e.Write(static_cast<int32_t>(values.size()));
    for (vela::DateTime v : values) e.WriteDateTime(v);
}

// The vector is first resized to the read length, then each slot is filled in place by the
// decoder.
void FieldDecoder::DateTimeArray(const char*, std::vector<vela::DateTime>& values) {
    const size_t n = d.ReadArrayLength(8);
    values.assign(n, 0.0);
    for (vela::DateTime& v : values) d.ReadDateTime(v);
}

FieldPrinter::FieldPrinter(const std::string& classId) : text_("{\"ClassId\":\"" + classId + "\"") {}

// Text that already starts with '{' is taken to be a printed object and is kept raw; anything else
// is wrapped in quotes without escaping.
std::string FieldPrinter::Nested(const std::string& text) {
    if (!text.empty() && text.front() == '{') return text;
    return "\"" + text + "\"";
}

// An empty list prints as [""], not []; items are joined by a comma and CRLF.
std::string FieldPrinter::Array(const std::vector<std::string>& items) {
    if (items.empty()) return "[\"\"]";
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) text += ",\r\n";
        text += items[i];
    }
    return text + "]";
}

void FieldPrinter::Add(const char* name, const std::string& value) {
    text_ += ",\r\n\"";
    text_ += name;
    text_ += "\":";
    text_ += value;
}

void FieldPrinter::DateTime(const char* name, const vela::DateTime& value) {
    Add(name, Nested(Variant::FromDate(value).ToString()));
}

void FieldPrinter::DateTimeArray(const char* name, const std::vector<vela::DateTime>& values) {
    std::vector<std::string> items;
    for (vela::DateTime v : values) items.push_back(Nested(Variant::FromDate(v).ToString()));
    Add(name, Array(items));
}

void FieldPrinter::Enum(const char* name, const int32_t& value, uaEnumText text) {
    Add(name, Nested(EnumText(text, value)));
}

void FieldPrinter::EnumArray(const char* name, const std::vector<int32_t>& values, uaEnumText text) {
    std::vector<std::string> items;
    for (int32_t v : values) items.push_back(Nested(EnumText(text, v)));
    Add(name, Array(items));
}

// Returns a closed copy; text_ stays open, so later Add calls extend the unclosed text.
std::string FieldPrinter::Finish() { return text_ + "\r\n}\r\n"; }

}  // namespace vela::ua

namespace vela::ua {

// A present type id must be numeric and equal fObjNo; a non-numeric id counts as 0 and so fails
// for any nonzero fObjNo. The id's namespace index is stored into the item before the body is
// decoded under the given limits.
void TExtensionObjReader::ReadObject(const uaExtensionObject& object, TuaObj& item, const uaDecodingLimits& limits) {
    if (object.fEncoding != uaExtensionObject::eo_BinaryBody) throw Exception("Error Message: can only handle binary data");
    if (object.fTypeId) {
        const uaNodeId& id = object.fTypeId->fNodeId;
        const int64_t received = id.IdentifierType() == itNumeric ? static_cast<int64_t>(id.IdAsNumber()) : 0;
        if (received != item.fObjNo)
            throw Exception("Error Message: wrong extension object types (" + std::to_string(received) + " <> " +
                            std::to_string(item.fObjNo) + ")");
        item.fNameSpaceIndex = id.fNameSpaceIndex;
    }
    TuaBinaryDecoder decoder(object.fBinaryBody, limits);
    decoder.Read(item);
}

// Only a scalar holding an extension object is accepted; arrays and other types raise the same
// error as a non-binary body.
void TExtensionObjReader::ReadObject(const uaVariant& holder, TuaObj& item, const uaDecodingLimits& limits) {
    if (holder.IsArray() || holder.fType.fBuildInType != bit_ExtensionObject)
        throw Exception("Error Message: can only handle binary data");
    ReadObject(*std::get<Box<uaExtensionObject>>(holder.fScalar), item, limits);
}

}  // namespace vela::ua
