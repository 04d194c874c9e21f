/*
 * Converts Variant values to and from XML Schema typed elements, and supplies the text forms they
 * use: integers, floats with INF and NaN, booleans, date-times with zone offsets, and base64 byte
 * arrays. Writing goes through WriteTypedValue, which takes the xsi:type from kWriteNames and then
 * writes scalar text, hands arrays to WriteArray, or marks the element nil. Reading goes through
 * ReadTypedValue, which takes the type from xsi:type or else from the element's own name and maps
 * it through kReadNames. It then splits into nil, base64, scalar and array cases, calling itself
 * for each array child. Date-times are read and written relative to the local bias in force at the
 * moment of the call.
 */
#include "xml/SoapValues.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "base/Text.h"

namespace vela::xml {

namespace {

// Both tables are searched front to back and the first match wins. So vtI4 and vtINT both write
// 'int', but 'int' reads back only as vtI4, while date, time and dateTime all read as vtDATE.
struct SchemaName {
    VarType type;
    std::string_view name;
};

// Writing: value type -> name. vtDECIMAL is written as decimal too: its digits would be lost as nil.
constexpr std::array kWriteNames{
    SchemaName{vtI2, "short"},         SchemaName{vtI4, "int"},          SchemaName{vtINT, "int"},
    SchemaName{vtR4, "float"},         SchemaName{vtR8, "double"},       SchemaName{vtCY, "decimal"},
    SchemaName{vtDECIMAL, "decimal"},  SchemaName{vtDATE, "dateTime"},   SchemaName{vtBSTR, "string"},
    SchemaName{vtBOOL, "boolean"},     SchemaName{vtVARIANT, "anyType"}, SchemaName{vtI1, "byte"},
    SchemaName{vtUI1, "unsignedByte"}, SchemaName{vtUI2, "unsignedShort"}, SchemaName{vtUI4, "unsignedInt"},
    SchemaName{vtUINT, "unsignedInt"}, SchemaName{vtI8, "long"},       SchemaName{vtUI8, "unsignedLong"},
};

// Reading: name -> value type.
constexpr std::array kReadNames{
    SchemaName{vtI2, "short"},          SchemaName{vtI4, "int"},           SchemaName{vtR4, "float"},
    SchemaName{vtR8, "double"},         SchemaName{vtCY, "decimal"},       SchemaName{vtDATE, "dateTime"},
    SchemaName{vtDATE, "date"},         SchemaName{vtDATE, "time"},        SchemaName{vtBSTR, "string"},
    SchemaName{vtBSTR, "duration"},     SchemaName{vtBOOL, "boolean"},     SchemaName{vtVARIANT, "anyType"},
    SchemaName{vtI1, "byte"},           SchemaName{vtUI1, "unsignedByte"}, SchemaName{vtUI2, "unsignedShort"},
    SchemaName{vtUI4, "unsignedInt"},   SchemaName{vtI8, "long"},          SchemaName{vtUI8, "unsignedLong"},
    SchemaName{vtUI1 | vtArray, "base64Binary"},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly count digits starting at position at; a text that is too short or a non-digit sets
// ok to false and yields 0. ok is never set back to true, so callers can chain several reads and
// test it once.
int Digits(std::string_view text, size_t at, size_t count, bool& ok) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (i >= text.size() || !IsDigit(text[i])) {
            ok = false;
            return 0;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::string Quoted(std::string_view text) { return std::string(text); }

// Matches by namespace URI, or else by the literal 'xsi:' prefix. This finds both an xsi namespace
// declared under another prefix and a plain xsi: name.
const XmlAttribute* XsiAttribute(const XmlElement& element, std::string_view local) {
    for (const XmlAttribute& a : element.attributes)
        if (a.localName == local && (a.namespaceUri == kXsiNs || a.name.starts_with("xsi:"))) return &a;
    return nullptr;
}

template <typename T>
T ParseInteger(std::string_view text, const char* failure) {
    text = TrimBlanks(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw EdSOAPValueError(std::string(failure) + ": '" + Quoted(text) + "'");
    return value;
}

// Breaks the encoding into lines of 76 characters with CR LF between them and none at the end. 200
// characters become lines of 76, 76 and 48, and the reserve adds 200 / 76 * 2 = 4 bytes for the
// two breaks.
std::string WrapBase64(const std::string& encoded) {
    std::string out;
    out.reserve(encoded.size() + encoded.size() / 76 * 2);
    for (size_t i = 0; i < encoded.size(); i += 76) {
        if (i > 0) out += "\r\n";
        out.append(encoded, i, 76);
    }
    return out;
}

// vtR4 uses single-precision text so that a float gives its shortest form: 0.1f is written as
// '0.1' rather than '0.10000000149011612'.
std::string ScalarText(const Variant& value) {
    switch (value.Type()) {
        case vtI1:
        case vtI2:
        case vtI4:
        case vtI8:
        case vtINT:
            return std::to_string(value.SignedValue());
        case vtUI1:
        case vtUI2:
        case vtUI4:
        case vtUI8:
        case vtUINT:
            return std::to_string(value.UnsignedValue());
        case vtR4:
            return FloatText(value.DoubleValue(), true);
        case vtR8:
            return FloatText(value.DoubleValue(), false);
        case vtDATE:
            return DateTimeToXml(value.DoubleValue());
        case vtBOOL:
            return value.BoolValue() ? "true" : "false";
        case vtBSTR:
            return value.StringValue();
        default: {
            std::string text = value.ToString();  // currency, decimal
            // Only the first comma becomes a point, so a decimal-comma text such as '12,5' is
            // written as '12.5'.
            if (const size_t comma = text.find(','); comma != std::string::npos) text[comma] = '.';
            return text;
        }
    }
}

void WriteNil(XmlElement& element) { element.SetAttribute("xsi:nil", "true"); }

// 'ArrayOf' has seven letters, so index 7 is the first letter of the element name: 'unsignedInt'
// becomes 'ArrayOfUnsignedInt'.
std::string ArrayTypeName(std::string_view elementName) {
    std::string name = "ArrayOf";
    name += elementName;
    name[7] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[7])));
    return name;
}

void WriteArray(XmlElement& element, const Variant& value) {
    const VariantArray& array = value.Array();
    // An array with any dimension of zero length is written as nil rather than as an element with
    // no children.
    for (const ArrayBound& bound : array.Bounds())
        if (bound.count == 0) return WriteNil(element);
    const VarType elementType = value.ElementType();
    // A byte array becomes one base64Binary text instead of one child element per byte.
    if (elementType == vtUI1) {
        std::string bytes;
        bytes.reserve(array.Size());
        for (const Variant& e : array.Elements()) bytes.push_back(static_cast<char>(e.UnsignedValue()));
        element.SetAttribute("xsi:type", "xsd:base64Binary");
        element.text = WrapBase64(Base64Encode(bytes));
        return;
    }
    const std::string elementName = SchemaTypeName(elementType);
    // An element type outside kWriteNames makes the whole array nil.
    if (elementName == "unknown") return WriteNil(element);
    element.SetAttribute("xsi:type", ArrayTypeName(elementName));
    element.children.reserve(array.Size());
    for (const Variant& e : array.Elements()) {
        // Elements of a Variant array carry their own xsi:type through a recursive write. Other
        // elements are bare, named after the schema type, which ReadTypedValue maps back by that
        // same name.
        if (elementType == vtVARIANT) {
            WriteTypedValue(element.Add("anyType"), e);
        } else {
            element.Add(elementName, ScalarText(e));
        }
    }
}

// Integer cases parse into the exact width of the type. Names the table leaves as strings, anyType
// included, fall to the default case and are kept untrimmed.
Variant ReadScalarText(VarType type, std::string_view text) {
    switch (type) {
        case vtI2:
            return Variant(ParseInteger<int16_t>(text, "integer convert error"));
        case vtI4:
            return Variant(ParseInteger<int32_t>(text, "integer convert error"));
        case vtI1:
            return Variant(ParseInteger<int8_t>(text, "integer convert error"));
        case vtUI1:
            return Variant(ParseInteger<uint8_t>(text, "cardinal convert error"));
        case vtUI2:
            return Variant(ParseInteger<uint16_t>(text, "cardinal convert error"));
        case vtUI4:
            return Variant(ParseInteger<uint32_t>(text, "cardinal convert error"));
        case vtI8:
            return Variant(ParseInteger<int64_t>(text, "Int64 convert error"));
        case vtUI8:
            return Variant(ParseInteger<uint64_t>(text, "UInt64 convert error"));
        case vtR4:
            return Variant(static_cast<float>(ParseDouble(text)));
        case vtR8:
            return Variant(ParseDouble(text));
        case vtCY:
            try {
                // Currency text is converted by Variant itself, and its VariantError is rethrown
                // as a SOAP value error carrying the text.
                return Variant(std::string(TrimBlanks(text))).ChangeType(vtCY);
            } catch (const VariantError&) {
                throw EdSOAPValueError("decimal convert error: '" + Quoted(text) + "'");
            }
        case vtDATE:
            return Variant::FromDate(XmlToDateTime(TrimBlanks(text)));
        case vtBOOL: {
            const std::string_view t = TrimBlanks(text);
            // Only 'true' in any case, or '1', reads as true.
            return Variant(EqualsNoCase(t, "true") || t == "1");
        }
        default:
            return Variant(std::string(text));
    }
}

}  // namespace

// 'unknown' marks a type with no schema name; WriteTypedValue and WriteArray test for that exact
// text and write nil.
std::string SchemaTypeName(VarType type) {
    for (const SchemaName& n : kWriteNames)
        if (n.type == type) return std::string(n.name);
    return "unknown";
}

// An unknown type yields 'xsd:unknown'.
std::string ReqTypeText(VarType type) { return "xsd:" + SchemaTypeName(type); }

// A name not in kReadNames reads as a string, so an unfamiliar xsi:type still yields its text.
VarType VarTypeOfSchemaName(std::string_view localName) {
    for (const SchemaName& n : kReadNames)
        if (n.name == localName) return n.type;
    return vtBSTR;
}

// Cuts at the first colon: 'xsd:int' gives 'int', and a name without a colon is returned whole.
std::string_view LocalPart(std::string_view qualifiedName) {
    const size_t colon = qualifiedName.find(':');
    return colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

std::string DateTimeToXml(DateTime local) {
    // The bias sign is inverted in the text: a bias of -60 writes '+01:00', and a bias of 0 writes
    // 'Z'. Milliseconds always take three digits.
    const int bias = CurrentLocalBiasMinutes();
    const DateTimeParts p = DecodeDateTime(local);
    char buffer[64];
    if (bias == 0) {
        std::snprintf(buffer, sizeof buffer, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", p.year, p.month, p.day, p.hour,
                      p.minute, p.second, p.millisecond);
    } else {
        const int magnitude = bias < 0 ? -bias : bias;
        std::snprintf(buffer, sizeof buffer, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3d%s%.2d:%.2d", p.year, p.month, p.day,
                      p.hour, p.minute, p.second, p.millisecond, bias < 0 ? "+" : "-", magnitude / 60,
                      magnitude % 60);
    }
    return buffer;
}

DateTime XmlToDateTime(std::string_view text) {
    const size_t t = text.find('T');
    // Without a 'T' the whole text is the date and no time or offset is read. The separators at
    // positions 4 and 7 are not checked.
    const std::string_view datePart = text.substr(0, t);
    bool ok = true;
    DateTimeParts parts;
    parts.year = Digits(datePart, 0, 4, ok);
    parts.month = Digits(datePart, 5, 2, ok);
    parts.day = Digits(datePart, 8, 2, ok);
    if (!ok) throw EdDateTimeException("invalid date string: " + std::string(text));
    int offsetMinutes = 0;
    if (t != std::string_view::npos) {
        const std::string_view time = text.substr(t + 1);
        const auto invalidTime = [&] { return EdDateTimeException("invalid time string: " + std::string(text)); };
        // hh:mm:ss needs eight characters; the colons themselves are not checked.
        if (time.size() < 8) throw invalidTime();
        parts.hour = Digits(time, 0, 2, ok);
        parts.minute = Digits(time, 3, 2, ok);
        parts.second = Digits(time, 6, 2, ok);
        if (!ok) throw invalidTime();
        size_t at = 8;
        // Fraction digits are weighted 100, 10, 1 and then 0, so '.1234' gives 123 ms: digits
        // after the third are consumed but add nothing.
        if (at < time.size() && time[at] == '.') {
            ++at;
            int scale = 100;
            while (at < time.size() && IsDigit(time[at])) {
                parts.millisecond += (time[at] - '0') * scale;  // truncated to milliseconds
                scale /= 10;
                ++at;
            }
        }
        // Only '+' or '-' starts an offset, which needs the six characters of ±hh:mm; a trailing
        // 'Z' leaves the offset at 0.
        if (at < time.size() && (time[at] == '+' || time[at] == '-')) {
            if (time.size() < at + 6) throw invalidTime();
            const int hours = Digits(time, at + 1, 2, ok);
            const int minutes = Digits(time, at + 4, 2, ok);
            if (!ok) throw EdDateTimeException("invalid time offset");
            offsetMinutes = hours * 60 + minutes;
            if (time[at] == '-') offsetMinutes = -offsetMinutes;
        }
    }
    DateTime value;
    try {
        // 24:00:00 is the end of the day in XML Schema
        const bool endOfDay = parts.hour == 24 && parts.minute == 0 && parts.second == 0 && parts.millisecond == 0;
        // 24:00:00 is encoded as midnight and then moved forward one whole day.
        if (endOfDay) parts.hour = 0;
        value = EncodeDateTime(parts) + (endOfDay ? 1.0 : 0.0);
    } catch (const Exception&) {
        throw EdDateTimeException("invalid date string: " + std::string(text));
    }
    // Taken as UTC plus the written offset, then moved into the local zone of now.
    const int shift = CurrentLocalBiasMinutes() + offsetMinutes;
    // For '12:00:00+02:00' read where the bias is -60, shift is 60, and 60 / 1440 of a day is
    // taken off, giving 11:00.
    if (shift != 0) value = LinearDaysToDateTime(DateTimeToLinearDays(value) - shift / 1440.0);
    return value;
}

std::string FloatText(double value, bool singlePrecision) {
    // These are the XML Schema spellings, not to_chars' lower-case 'nan' and 'inf'.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
    char buffer[64];
    std::to_chars_result r;
    if (singlePrecision) {
        // Singles are clamped to ±3.4e38 before the cast, so a value past float's range stays
        // finite: 1e40 is written as '3.4e+38'. to_chars gives the shortest text that reads back
        // to the same value.
        constexpr double kLimit = 3.4e38;
        value = std::fmax(-kLimit, std::fmin(kLimit, value));
        r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value));
    } else {
        r = std::to_chars(buffer, buffer + sizeof buffer, value);
    }
    return std::string(buffer, r.ptr);
}

double ParseDouble(std::string_view text) {
    text = TrimBlanks(text);
    // The exact spellings INF, +INF, -INF and NaN are tested before the '+' is stripped for
    // from_chars.
    if (text == "INF" || text == "+INF") return std::numeric_limits<double>::infinity();
    if (text == "-INF") return -std::numeric_limits<double>::infinity();
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    // '1e999' is consumed whole but is out of range, so the branch below returns positive
    // infinity.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out of range: from_chars leaves the value alone; the schema's limits apply.
    if (ec == std::errc::result_out_of_range && end == text.data() + text.size())
        return text.front() == '-' ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity();
    // Empty text, text that from_chars cannot read, and text with anything after the number all
    // throw.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw EdSOAPValueError("float convert error: '" + std::string(text) + "'");
    return value;
}

void WriteTypedValue(XmlElement& element, const Variant& value) {
    // Empty and Null become nil before the array test, and arrays are handled before the scalar
    // type lookup.
    if (value.IsEmpty() || value.IsNull()) return WriteNil(element);
    if (value.IsArray()) return WriteArray(element, value);
    const std::string name = SchemaTypeName(value.Type());
    if (name == "unknown") return WriteNil(element);
    element.SetAttribute("xsi:type", "xsd:" + name);
    element.text = ScalarText(value);
}

Variant ReadTypedValue(const XmlElement& element) {
    std::string_view typeName = element.localName;
    // The type comes from the local part of xsi:type when present, else from the element's own
    // local name, so an <int> child of an array reads as an integer.
    if (const XmlAttribute* type = XsiAttribute(element, "type")) typeName = LocalPart(type->value);
    bool isArray = false;
    std::string elementTypeName;
    // 'ArrayOfUnsignedInt' becomes 'unsignedInt' with its first letter lowered. A bare 'ArrayOf'
    // is not an array and reads as a string.
    if (typeName.starts_with("ArrayOf") && typeName.size() > 7) {
        isArray = true;
        elementTypeName = typeName.substr(7);
        elementTypeName[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(elementTypeName[0])));
        typeName = elementTypeName;
    }
    const VarType type = VarTypeOfSchemaName(typeName);

    // An element is nil when it has no children, no text and no href attribute, or when xsi:nil or
    // xsi:NULL is '1' or 'true'.
    bool nil = element.children.empty() && element.text.empty() && !element.Attribute("href");
    for (const char* name : {"nil", "NULL"})
        if (const XmlAttribute* a = XsiAttribute(element, name); a && (a->value == "1" || a->value == "true"))
            nil = true;
    if (nil) {
        // A nil OPCQuality reads its QualityField attribute, or 'good' when that attribute is
        // absent.
        if (typeName == "OPCQuality") {
            const std::string* field = element.Attribute("QualityField");
            return Variant(field ? *field : std::string("good"));
        }
        // A nil string that is not an array reads as empty text; every other nil reads as Null.
        return type == vtBSTR && !isArray ? Variant(std::string()) : Variant::Null();
    }

    // For a base64Binary that is not an array, the whitespace from line wrapping is removed before
    // decoding.
    if (type == (vtUI1 | vtArray) && !isArray) {
        std::string compact;
        compact.reserve(element.text.size());
        for (char c : element.text)
            if (c != '\r' && c != '\n' && c != ' ' && c != '\t') compact.push_back(c);
        // each byte becomes a value of its own: a bound keeps a hostile reply from costing gigabytes
        if (compact.size() / 4 * 3 > kMaxBinaryValueBytes)
            throw EdSOAPValueError("base64Binary value of more than " + std::to_string(kMaxBinaryValueBytes) + " bytes");
        const std::optional<std::string> bytes = Base64Decode(compact);
        if (!bytes) throw EdSOAPValueError("base64Binary convert error");
        // The array gets one dimension with lower bound 0 and one slot per decoded byte.
        Variant array = Variant::MakeArray(vtUI1, {{0, static_cast<uint32_t>(bytes->size())}});
        VariantArray& out = array.MutableArray();
        for (size_t i = 0; i < bytes->size(); ++i) out.Set(i, Variant(static_cast<uint8_t>((*bytes)[i])));
        return array;
    }
    if (!isArray) return ReadScalarText(type, element.text);

    // An array element with text or an href but no children reads as Null.
    if (element.children.empty()) return Variant::Null();
    // ArrayOfBase64Binary holds one byte array per child, so its elements are Variants.
    const VarType elementType = type == (vtUI1 | vtArray) ? vtVARIANT : type;
    std::vector<Variant> values;
    values.reserve(element.children.size());
    // Each child is read on its own, by its own xsi:type or name.
    for (const XmlElement& child : element.children) values.push_back(ReadTypedValue(child));
    try {
        // If the values do not fit the element type, FromElements throws, and the array is rebuilt
        // below as strings from each child's raw text.
        return Variant::FromElements(elementType, values);
    } catch (const VariantError&) {
        std::vector<Variant> texts;  // elements that do not fit the type: kept as their text
        texts.reserve(element.children.size());
        for (const XmlElement& child : element.children) texts.emplace_back(child.text);
        return Variant::FromElements(vtBSTR, texts);
    }
}

}  // namespace vela::xml
