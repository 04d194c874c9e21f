/*
 * Builds SOAP 1.1 request envelopes from message objects, posts them through the connection's HTTP
 * transport, and parses replies back into message objects. TdSOAPWriter holds the document and a
 * cursor element, and each Field overload writes into that cursor, leaving out empty or zero
 * values while FNoEmpty is set. TdSOAPReader parses one reply, finds the single method element
 * under Body, and reads fields from the element its cursor points at, trying attributes before
 * child elements. The order of calls is fixed: MakeSOAPMethod and the writes first, then SoapCall,
 * which posts and calls ReadMethod; ReadObject can start from BodyNode only after that.
 */
#include "xml/Soap.h"

#include <charconv>

#include "xml/HttpProcessState.h"

namespace vela::xml {

namespace {

// Replies of different connections and poll threads are parsed one at a time.
std::mutex& ParseLock() {
    // A function-local static is built once, on first use, even when several threads reach it at
    // the same time, so every caller shares this one mutex.
    static std::mutex lock;
    return lock;
}

// Compares local names only, ignoring any prefix and case, and returns the first match; later
// children with the same name are never seen.
const XmlElement* FindChildNoCase(const XmlElement& parent, std::string_view local) {
    for (const XmlElement& child : parent.children)
        if (EqualsNoCase(child.localName, local)) return &child;
    return nullptr;
}

template <typename T>
T ParseIntegerField(const char* name, const std::string& text) {
    std::string_view t = TrimBlanks(text);
    // from_chars takes no leading '+', so it is dropped first: ' +42 ' trims to '+42' and then
    // parses as 42.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    T value{};
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // Empty text, a value out of range for T, or anything after the digits throws: '12a' stops at
    // 'a', and '3000000000' overflows int32_t.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        throw EdSOAPValueError(std::string(name) + ": '" + text + "' is not a valid integer value");
    return value;
}

}  // namespace

// Poster is not touched. A copy without a transport builds its own on the first post, and one that
// already has a transport gets the new settings pushed into it by EnsurePoster.
void TdSOAPData::Assign(const TdSOAPData& other) {
    URL = other.URL;
    Proxy = other.Proxy;
    User = other.User;
    Pass = other.Pass;
    NameSpace = other.NameSpace;
    Agent = other.Agent;
    PosterName = other.PosterName;
    Selfsigned = other.Selfsigned;
    Options = other.Options;
}

THTTPPost& TdSOAPData::EnsurePoster() {
    // The first use builds the transport from the settings. Later calls push URL, proxy and
    // credentials into the existing transport every time, so edits to these fields between calls
    // take effect on the next post.
    if (!Poster) {
        Poster = CreatePoster(URL, Proxy, User, HttpTimeoutSetting(), PosterName, Pass);
    } else {
        // A changed setting closes the transport's client, so the next post uses the new one.
        Poster->SetURL(URL);
        Poster->SetProxy(Proxy);
        Poster->SetUserName(User);
        Poster->SetPassword(Pass);
    }
    // Agent and the certificate flag are set on both paths. Only a Selfsigned of exactly 1 accepts
    // failing certificates, so 0 and 2 both reject them.
    Poster->SetAgent(Agent);
    Poster->fAcceptUnsafe = Selfsigned == 1;
    return *Poster;
}

XmlLimits SoapReplyLimits() {
    XmlLimits limits;
    // 64u << 20 is 67,108,864 bytes and 2u << 20 is 2,097,152 nodes; the same maxNodes also seeds
    // the reader's array budget.
    limits.maxBytes = 64u << 20;
    limits.maxDepth = 64;
    limits.maxNodes = 2u << 20;
    return limits;
}

// ---- writing ----

XmlElement& TdSOAPWriter::MakeSOAPMethod(const std::string& methodName, const std::string& nameSpace) {
    // Resetting the document drops any earlier request, so a writer builds one envelope at a time.
    // fActualNode is set again at the end because the old pointer pointed into the discarded tree.
    fDocument = XmlElement{};
    fDocument.name = "soap:Envelope";
    fDocument.localName = "Envelope";
    fDocument.SetAttribute("xmlns:soap", std::string(kSoapEnvelopeNs));
    fDocument.SetAttribute("xmlns:xsd", std::string(kXsdNs));
    fDocument.SetAttribute("xmlns:xsi", std::string(kXsiNs));
    XmlElement& method = fDocument.Add("soap:Body").Add(methodName);
    method.SetAttribute("xmlns", nameSpace);
    FNameSpace = nameSpace;
    // The namespace and method name are joined with no separator: 'urn:x/' and 'Browse' give
    // 'urn:x/Browse'.
    fSoapAction = nameSpace + methodName;
    fActualNode = &method;
    return method;
}

std::string TdSOAPWriter::MethodToString() const { return WriteXml(fDocument); }

void TdSOAPWriter::WriteString(const char* name, bool checkZero, bool attribute, const std::string& value) {
    // Every request element with an ItemPath carries it, empty or not.
    const bool keepEmpty = attribute && value.empty() && std::string_view(name) == "ItemPath";
    // With FNoEmpty set, empty text is skipped, and so is '0' when checkZero is set. An int32_t 0
    // becomes '0' and is left out, while a string field holding '0' is written because it passes
    // checkZero false.
    if (FNoEmpty && !keepEmpty && (value.empty() || (checkZero && value == "0"))) return;
    // A lone quote is not empty, so it passes the FNoEmpty test and is then written as empty text.
    const std::string& text = value == "\"" ? std::string() : value;  // the marker of an explicit empty value
    if (attribute) {
        fActualNode->SetAttribute(name, text);
    } else {
        fActualNode->Add(name, text);
    }
}

void TdSOAPWriter::Field(const char* name, int32_t value, bool attribute) {
    WriteString(name, true, attribute, std::to_string(value));
}

void TdSOAPWriter::Field(const char* name, int64_t value, bool attribute) {
    WriteString(name, true, attribute, std::to_string(value));
}

// false is never written, whatever FNoEmpty says.
void TdSOAPWriter::Field(const char* name, bool value, bool attribute) {
    if (value) WriteString(name, false, attribute, "true");
}

// FloatText of 0 gives '0', which checkZero drops; -0 gives '-0' and is kept.
void TdSOAPWriter::Field(const char* name, float value, bool attribute) {
    WriteString(name, true, attribute, FloatText(value, true));
}

void TdSOAPWriter::Field(const char* name, const std::string& value, bool attribute) {
    WriteString(name, false, attribute, value);
}

// The attribute flag is ignored, so a Variant always becomes a child element. An Empty or Null
// Variant becomes a nil element only when FWriteEmptyVariant is set.
void TdSOAPWriter::Field(const char* name, const Variant& value, bool) {
    if ((value.IsEmpty() || value.IsNull()) && !FWriteEmptyVariant) return;
    WriteTypedValue(fActualNode->Add(name), value);
}

// Writes one element per non-empty entry. Empty entries are dropped even when FNoEmpty is off.
void TdSOAPWriter::Field(const char* name, const std::vector<std::string>& values, bool) {
    for (const std::string& value : values)
        if (!value.empty()) fActualNode->Add(name, value);
}

void TdSOAPWriter::Time(const char* name, DateTime value, bool attribute) {
    // A DateTime of 0 counts as unset and is never written.
    if (value != 0) WriteString(name, false, attribute, DateTimeToXml(value));
}

// ---- reading ----

const XmlElement& TdSOAPReader::ReadMethod(std::string_view reply) {
    try {
        // A parse error becomes EdSOAPConvertError carrying the parser's message.
        fDocument = ParseXml(reply, SoapReplyLimits());
    } catch (const XmlError& e) {
        throw EdSOAPConvertError(std::string("invalid SOAP request: ") + e.what());
    }
    fBodyNode = nullptr;
    // The budget is reset for each reply, so the array limit applies per reply and not over the
    // reader's lifetime.
    fArrayBudget = SoapReplyLimits().maxNodes;
    // Envelope and Body are matched by exact-case local name. The first Body with exactly one
    // child supplies the method; a Body with no children or several is refused.
    if (fDocument.localName != "Envelope") throw EdSOAPConvertError("invalid SOAP request");
    for (const XmlElement& child : fDocument.children)
        if (child.localName == "Body" && child.children.size() == 1) {
            fBodyNode = &child.children.front();
            break;
        }
    if (!fBodyNode) throw EdSOAPConvertError("invalid SOAP request");
    // Lowering the name lets both 'Fault' and 'fault' reach the branch below.
    fMethodName = AsciiLower(fBodyNode->localName);
    fNameSpace = fBodyNode->namespaceUri;
    if (fMethodName == "fault") {
        const XmlElement* code = FindChildNoCase(*fBodyNode, "faultcode");
        const XmlElement* text = FindChildNoCase(*fBodyNode, "faultstring");
        // A missing faultcode or faultstring leaves its side empty, so the message can be just CR
        // LF.
        throw EdSOAPFault((code ? code->text : std::string()) + "\r\n" + (text ? text->text : std::string()));
    }
    return *fBodyNode;
}

// Searches only under fCurrent, so ReadObject must have set it before any field is read.
const XmlElement* TdSOAPReader::FirstChild(const char* name) const { return FindChildNoCase(*fCurrent, name); }

const std::string* TdSOAPReader::ScalarText(const char* name) {
    // Attributes win over child elements. An attribute whose qualified name begins with 'xmlns',
    // such as the declaration 'xmlns:Value', is skipped so that it is not read as the field.
    for (const XmlAttribute& a : fCurrent->attributes)
        if (EqualsNoCase(a.localName, name) && a.name.find("xmlns") != 0) return &a.value;
    if (const XmlElement* child = FirstChild(name)) return &child->text;
    return nullptr;
}

void TdSOAPReader::Field(const char* name, int32_t& value) {
    // An absent field leaves the value as it was. Text that is present but malformed throws
    // EdSOAPValueError naming the field.
    if (const std::string* text = ScalarText(name)) value = ParseIntegerField<int32_t>(name, *text);
}

void TdSOAPReader::Field(const char* name, int64_t& value) {
    if (const std::string* text = ScalarText(name)) value = ParseIntegerField<int64_t>(name, *text);
}

void TdSOAPReader::Field(const char* name, bool& value) {
    if (const std::string* text = ScalarText(name)) {
        const std::string_view t = TrimBlanks(*text);
        // Only '1' or 'true' in any case read as true; '0', 'yes' and empty text all give false.
        value = t == "1" || EqualsNoCase(t, "true");
    }
}

void TdSOAPReader::Field(const char* name, float& value) {
    // The text goes through ParseDouble, so INF, -INF and NaN are accepted.
    if (const std::string* text = ScalarText(name)) value = static_cast<float>(ParseDouble(*text));
}

void TdSOAPReader::Field(const char* name, std::string& value) {
    if (const std::string* text = ScalarText(name)) value = *text;
}

void TdSOAPReader::Field(const char* name, Variant& value) {
    // A child element is read as a typed value, and each array it yields spends its element count
    // from the per-reply budget. With 2,097,152 left, an array of 2,000,000 leaves 97,152, and a
    // later array of 100,000 throws.
    if (const XmlElement* child = FirstChild(name)) {
        value = ReadTypedValue(*child);
        if (value.IsArray()) {
            const size_t count = value.Array().Elements().size();
            if (count > fArrayBudget)
                throw EdSOAPValueError("the reply holds more than " + std::to_string(SoapReplyLimits().maxNodes) +
                                       " array elements");
            fArrayBudget -= count;
        }
        return;
    }
    // When there is no such element, a matching attribute gives a string Variant; the loop does
    // not stop, so the last match wins.
    for (const XmlAttribute& a : fCurrent->attributes)
        if (EqualsNoCase(a.localName, name)) value = Variant(a.value);
}

void TdSOAPReader::Field(const char* name, std::vector<std::string>& values) {
    std::vector<std::string> found;
    for (const XmlElement& child : fCurrent->children)
        if (EqualsNoCase(child.localName, name)) found.push_back(child.text);
    // Found entries replace the whole vector, empty texts included; when none are found the
    // caller's value is kept.
    if (!found.empty()) values = std::move(found);
}

void TdSOAPReader::Time(const char* name, DateTime& value, bool) {
    // The attribute flag is not consulted, because ScalarText looks for an attribute and then an
    // element either way.
    if (const std::string* text = ScalarText(name)) value = XmlToDateTime(TrimBlanks(*text));
}

// ---- the call ----

void SoapCall(TdSOAPData& data, const TdSOAPWriter& writer, TdSOAPReader& reader, int32_t options,
              int32_t timeoutMs) {
    (void)options;  // nothing in this program reports a lost server from here
    const std::string request = writer.MethodToString();
    std::string reply;
    try {
        // EnsurePoster runs on every call, so setting changes in data reach the transport before
        // this post.
        reply = PostWithLog(&data.EnsurePoster(), writer.SoapAction(), timeoutMs, request);
    } catch (const EHttpError& e) {
        // SOAP 1.1 sends its faults with status 500: the fault is the answer, not the transport
        if (e.Status() == 500 && !e.Body().empty()) {
            std::lock_guard lock(ParseLock());
            try {
                // An exception thrown from inside this handler is not caught by the sibling
                // std::exception handler below. So the rethrown EdSOAPFault reaches the caller
                // instead of becoming EdSOAPConnect.
                reader.ReadMethod(e.Body());
            } catch (const EdSOAPFault&) {
                throw;
            } catch (const std::exception&) {
                // no fault in it: the HTTP error stands
            }
        }
        // A 500 without a readable fault, and every other HTTP status, become EdSOAPConnect with
        // the transport's message.
        throw EdSOAPConnect(e.what());
    } catch (const std::exception& e) {
        throw EdSOAPConnect(e.what());
    }
    // A successful reply is parsed outside any try, so EdSOAPConvertError and EdSOAPFault from it
    // reach the caller unchanged; a fault sent with status 200 is raised here.
    std::lock_guard lock(ParseLock());
    reader.ReadMethod(reply);
}

}  // namespace vela::xml
