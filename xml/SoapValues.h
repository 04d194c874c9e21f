#pragma once
// Values in SOAP text: the XML Schema type names of value types, typed value elements
// (xsi:type, xsi:nil, arrays, base64Binary) and the date-time text with a zone offset.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/DateTime.h"
#include "base/Exception.h"
#include "base/Variant.h"
#include "xml/XmlDom.h"

namespace vela::xml {

// The most bytes one base64Binary value may decode to.
inline constexpr size_t kMaxBinaryValueBytes = 4u << 20;

inline constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kXsdNs = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";

// Malformed date, time or offset text.
class EdDateTimeException : public Exception {
public:
    using Exception::Exception;
};
// A value text that does not convert ("cardinal convert error", a bad integer or number).
class EdSOAPValueError : public Exception {
public:
    using Exception::Exception;
};

// The schema type name of a scalar value type ("int", "double", ...); "unknown" for others.
std::string SchemaTypeName(VarType type);
// "xsd:" + the schema type name, as a request's ReqType carries it.
std::string ReqTypeText(VarType type);
// The value type a schema type name stands for (without prefix); base64Binary gives an array of
// unsigned bytes; names it does not know give strings.
VarType VarTypeOfSchemaName(std::string_view localName);

// Local time <-> text with the zone offset of now ("...T10:00:00.000+02:00", "Z" in UTC).
std::string DateTimeToXml(DateTime local);
// Raises EdDateTimeException; a text without offset is taken as UTC.
DateTime XmlToDateTime(std::string_view text);

// Number texts as the schema writes them ("." decimal point, INF, -INF, NaN).
std::string FloatText(double value, bool singlePrecision);
// Raises EdSOAPValueError for text that is no number.
double ParseDouble(std::string_view text);

// Fills a value element: xsi:type and text, children for arrays, xsi:nil for Null and Empty.
void WriteTypedValue(XmlElement& element, const Variant& value);
// Reads a value element (its xsi:type, or its own name when it has none); raises
// EdSOAPValueError or EdDateTimeException for text that does not fit the type.
Variant ReadTypedValue(const XmlElement& element);

// The local part of an attribute's value, after any prefix ("xsd:int" -> "int").
std::string_view LocalPart(std::string_view qualifiedName);

}  // namespace vela::xml
