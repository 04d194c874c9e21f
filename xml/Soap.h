#pragma once
// The SOAP 1.1 layer of the XML-DA client: message objects written into an envelope and read
// back from one, driven by one declared field list per message class, and the call that posts
// a request through the HTTP transport and reads the reply.
//
// A message class lists its fields once, in order, for writing and reading alike:
//   template <class Self, class V> static void Fields(Self& s, V& v) {
//       v.Attr("ItemPath", s.ItemPath);      // an XML attribute
//       v.Elem("Value", s.Value);            // a child element
//       v.Time("Timestamp", s.Timestamp, true);  // a date-time (attribute when true)
//   }
// Field types: int32_t, int64_t, bool, float, std::string, Variant, an enumeration with
// EnumNames, std::optional<message> (an object), std::vector<message> and
// std::vector<std::string> (arrays: one element per entry, named after the field).
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/Exception.h"
#include "base/Text.h"
#include "base/Variant.h"
#include "xml/HttpTransport.h"
#include "xml/SoapValues.h"
#include "xml/XmlDom.h"

namespace vela::xml {

// The reply is a SOAP fault: the message is the fault code, CR LF, the fault string.
class EdSOAPFault : public Exception {
public:
    using Exception::Exception;
};
// The reply is no SOAP envelope.
class EdSOAPConvertError : public Exception {
public:
    using Exception::Exception;
};
// The HTTP exchange failed; the message is the transport's.
class EdSOAPConnect : public Exception {
public:
    using Exception::Exception;
};

// The names of an enumeration's values, in the order of the values, and the value a name
// this client does not know reads as.
template <typename E>
struct EnumNames;

template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// What a call needs to reach the server; one per connection, copied for each poll thread.
struct TdSOAPData {
    std::string URL, Proxy, User, Pass, NameSpace, Agent, PosterName;
    int32_t Selfsigned = 1;  // 1: accept server certificates that fail validation
    int32_t Options = 0;
    std::unique_ptr<THTTPPost> Poster;  // created on first use

    // Copies every setting; the copy makes its own transport when it first posts.
    void Assign(const TdSOAPData& other);
    // The transport, created from the settings when there is none.
    THTTPPost& EnsurePoster();
};

// Bounds on what a reply may hold; beyond them the reply is refused, not truncated.
XmlLimits SoapReplyLimits();

// ---- writing ----

class TdSOAPWriter {
public:
    // Starts a new envelope with the method element in the given namespace (the default
    // namespace of everything below it).
    XmlElement& MakeSOAPMethod(const std::string& methodName, const std::string& nameSpace);
    const std::string& SoapAction() const { return fSoapAction; }
    // The whole document as UTF-8 text with an XML declaration.
    std::string MethodToString() const;

    // Writes the object's fields into the method element (no parent) or a new child element.
    template <typename T>
    void WriteObject(const T& object, XmlElement* parent = nullptr, const std::string& name = {});

    bool FNoEmpty = true;             // leave out empty values (and zeros of numbers)
    bool FWriteEmptyVariant = true;   // Null and Empty values as nil elements
    std::string FNameSpace;

    // Field visitor (used by the message classes' field lists).
    template <typename T>
    void Attr(const char* name, const T& value) { Field(name, value, true); }
    template <typename T>
    void Elem(const char* name, const T& value) { Field(name, value, false); }
    void Time(const char* name, DateTime value, bool attribute);

private:
    void WriteString(const char* name, bool checkZero, bool attribute, const std::string& value);
    void Field(const char* name, int32_t value, bool attribute);
    void Field(const char* name, int64_t value, bool attribute);
    void Field(const char* name, bool value, bool attribute);
    void Field(const char* name, float value, bool attribute);
    void Field(const char* name, const std::string& value, bool attribute);
    void Field(const char* name, const Variant& value, bool attribute);
    void Field(const char* name, const std::vector<std::string>& values, bool attribute);
    template <NamedEnum E>
    void Field(const char* name, E value, bool attribute);
    template <typename T>
    void Field(const char* name, const std::optional<T>& object, bool attribute);
    template <typename T>
    void Field(const char* name, const std::vector<T>& objects, bool attribute);

    XmlElement fDocument;
    XmlElement* fActualNode = nullptr;
    std::string fSoapAction;
};

// ---- reading ----

class TdSOAPReader {
public:
    // Parses a reply and finds its method element; raises EdSOAPConvertError for what is no
    // envelope and EdSOAPFault for a fault. The method name comes back in lower case.
    const XmlElement& ReadMethod(std::string_view reply);
    const std::string& MethodName() const { return fMethodName; }
    const std::string& NameSpace() const { return fNameSpace; }
    const XmlElement* BodyNode() const { return fBodyNode; }

    template <typename T>
    void ReadObject(const XmlElement& element, T& object);

    // Field visitor.
    template <typename T>
    void Attr(const char* name, T& value) { Field(name, value); }
    template <typename T>
    void Elem(const char* name, T& value) { Field(name, value); }
    void Time(const char* name, DateTime& value, bool attribute);

private:
    // The attribute's text, else the first child element of that name (as a typed value's
    // text); nothing when neither is there.
    const std::string* ScalarText(const char* name);
    void Field(const char* name, int32_t& value);
    void Field(const char* name, int64_t& value);
    void Field(const char* name, bool& value);
    void Field(const char* name, float& value);
    void Field(const char* name, std::string& value);
    void Field(const char* name, Variant& value);
    void Field(const char* name, std::vector<std::string>& values);
    template <NamedEnum E>
    void Field(const char* name, E& value);
    template <typename T>
    void Field(const char* name, std::optional<T>& object);
    template <typename T>
    void Field(const char* name, std::vector<T>& objects);
    const XmlElement* FirstChild(const char* name) const;

    XmlElement fDocument;
    const XmlElement* fBodyNode = nullptr;
    const XmlElement* fCurrent = nullptr;
    // array elements the values of one reply may still hold (each costs a value of its own)
    size_t fArrayBudget = 0;
    std::string fMethodName, fNameSpace;
};

// ---- the call ----

// Posts the writer's envelope through the connection's transport (one is made from the data
// when it has none) and parses the reply into the reader. Transport failures raise
// EdSOAPConnect; the reply is parsed under one process-wide lock.
void SoapCall(TdSOAPData& data, const TdSOAPWriter& writer, TdSOAPReader& reader, int32_t options,
              int32_t timeoutMs);

// The usual round trip: Request's class name is the method; the reply's method element is read
// into a Response.
template <typename Response, typename Request>
Response SoapRequest(TdSOAPData& data, const Request& request, int32_t options, int32_t timeoutMs);

// ---- templates ----

template <typename T>
void TdSOAPWriter::WriteObject(const T& object, XmlElement* parent, const std::string& name) {
    if (object.SkipObject) return;
    XmlElement* target = fActualNode;
    if (parent) target = &parent->Add(name.empty() ? std::string(T::kClassName) : name);
    XmlElement* saved = fActualNode;
    fActualNode = target;
    T::Fields(object, *this);
    fActualNode = saved;
}

template <NamedEnum E>
void TdSOAPWriter::Field(const char* name, E value, bool attribute) {
    if constexpr (requires { EnumNames<E>::kNeverWritten; }) {
        return;
    } else {
        const auto index = static_cast<size_t>(value);
        if (index < EnumNames<E>::names.size())
            WriteString(name, false, attribute, std::string(EnumNames<E>::names[index]));
    }
}

template <typename T>
void TdSOAPWriter::Field(const char* name, const std::optional<T>& object, bool) {
    if (object) WriteObject(*object, fActualNode, name);
}

template <typename T>
void TdSOAPWriter::Field(const char* name, const std::vector<T>& objects, bool) {
    XmlElement* parent = fActualNode;
    for (const T& object : objects) WriteObject(object, parent, name);
}

template <typename T>
void TdSOAPReader::ReadObject(const XmlElement& element, T& object) {
    const XmlElement* saved = fCurrent;
    fCurrent = &element;
    T::Fields(object, *this);
    fCurrent = saved;
}

template <NamedEnum E>
void TdSOAPReader::Field(const char* name, E& value) {
    const std::string* text = ScalarText(name);
    if (!text) return;
    const auto& names = EnumNames<E>::names;
    const auto found = std::find_if(names.begin(), names.end(),
                                    [&](std::string_view n) { return EqualsNoCase(n, TrimBlanks(*text)); });
    value = found == names.end() ? EnumNames<E>::unknown : static_cast<E>(found - names.begin());
}

template <typename T>
void TdSOAPReader::Field(const char* name, std::optional<T>& object) {
    // A missing child leaves the field as it was, so that callers can tell a part was absent.
    const XmlElement* child = FirstChild(name);
    if (!child) return;
    if (!object) object.emplace();
    ReadObject(*child, *object);
}

template <typename T>
void TdSOAPReader::Field(const char* name, std::vector<T>& objects) {
    const XmlElement* parent = fCurrent;
    size_t count = 0;
    for (const XmlElement& child : parent->children)
        if (EqualsNoCase(child.localName, name)) ++count;
    if (count == 0) return;
    objects.clear();
    objects.reserve(count);
    for (const XmlElement& child : parent->children)
        if (EqualsNoCase(child.localName, name)) ReadObject(child, objects.emplace_back());
}

template <typename Response, typename Request>
Response SoapRequest(TdSOAPData& data, const Request& request, int32_t options, int32_t timeoutMs) {
    TdSOAPWriter writer;
    writer.FWriteEmptyVariant = false;
    writer.MakeSOAPMethod(std::string(Request::kClassName), data.NameSpace);
    writer.WriteObject(request);
    TdSOAPReader reader;
    SoapCall(data, writer, reader, options, timeoutMs);
    Response response;
    reader.ReadObject(*reader.BodyNode(), response);
    return response;
}

}  // namespace vela::xml
