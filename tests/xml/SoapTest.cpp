/*
 * Unit tests for the XML-DA SOAP layer. The writer tests serialise request objects, parse the
 * envelope back and check which attributes and elements appear. Parameterised and table tests
 * cover typed value conversion in both directions, float text, arrays, Base64 and size bounds.
 * Further tests check the local-time handling of dateTime text and its error messages, and reading
 * replies, faults and non-SOAP documents through the reader. The last test covers the tables that
 * map ResultIDs, qualities, property names, item IDs and server states to numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "xml/Soap.h"
#include "xml/XmlDaCodes.h"
#include "xml/XmlDaMessages.h"

namespace vela::xml {
namespace {

const std::string kNs(kXmlDaNamespace);

// The written envelope, parsed again: the method element.
template <typename Request>
XmlElement Written(const Request& request, std::string* action = nullptr) {
    // Empty variants are switched off so that a Null Value is left out rather than written as an
    // empty element.
    TdSOAPWriter writer;
    writer.FWriteEmptyVariant = false;
    writer.MakeSOAPMethod(std::string(Request::kClassName), kNs);
    writer.WriteObject(request);
    // The SOAP action is read from the writer after the object has been written.
    if (action) *action = writer.SoapAction();
    XmlElement root = ParseXml(writer.MethodToString());
    EXPECT_EQ(root.name, "soap:Envelope");
    EXPECT_EQ(root.namespaceUri, kSoapEnvelopeNs);
    EXPECT_EQ(root.children.size(), 1u);
    EXPECT_EQ(root.children.at(0).name, "soap:Body");
    // at() throws when the body is empty, so a missing method fails the test rather than reading
    // out of range.
    XmlElement method = root.children.at(0).children.at(0);
    EXPECT_EQ(method.namespaceUri, kNs);
    return method;
}

std::string Envelope(const std::string& body) {
    return "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
           "<soap:Body>" +
           body + "</soap:Body></soap:Envelope>";
}

// Wraps a reply body in an envelope, takes the method element and fills a Response object from it;
// the reader stays in scope while ReadObject uses the method reference that ReadMethod returned.
template <typename Response>
Response ReadReply(const std::string& body) {
    TdSOAPReader reader;
    const XmlElement& method = reader.ReadMethod(Envelope(body));
    Response response;
    reader.ReadObject(method, response);
    return response;
}

TEST(SoapWriter, DefaultsAreLeftOutAndEveryItemCarriesItsPath) {
    Read read;
    read.Options.emplace();
    // Only non-default options are expected in the output: ReturnErrorText true appears, while the
    // unset flags and the zero deadline must be absent.
    read.Options->ReturnErrorText = true;
    read.Options->ClientRequestHandle = "17";
    auto& list = read.ItemList.emplace_back();
    ItemValue& item = list.Items.emplace_back();
    item.ItemName = "Static.Int";
    item.ClientItemHandle = "42";
    item.ReqType = "";
    item.MaxAge = 0;             // zero: left out
    item.Value = Variant::Null();  // Null: left out when empty variants are not written
    std::string action;
    const XmlElement method = Written(read, &action);
    // The action is the namespace followed by the method name.
    EXPECT_EQ(action, kNs + "Read");
    EXPECT_EQ(method.localName, "Read");
    const XmlElement* options = method.Child("Options");
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(*options->Attribute("ReturnErrorText"), "true");
    EXPECT_EQ(options->Attribute("ReturnItemTime"), nullptr);  // false: left out
    EXPECT_EQ(options->Attribute("RequestDeadline"), nullptr);  // zero time: left out
    const XmlElement* itemList = method.Child("ItemList");
    ASSERT_NE(itemList, nullptr);
    // ItemPath is written even when empty, both on the list and on each item, unlike the other
    // empty strings.
    ASSERT_NE(itemList->Attribute("ItemPath"), nullptr);
    EXPECT_EQ(*itemList->Attribute("ItemPath"), "");
    const XmlElement& written = itemList->children.at(0);
    EXPECT_EQ(written.localName, "Items");
    ASSERT_NE(written.Attribute("ItemPath"), nullptr);  // empty, but there
    EXPECT_EQ(*written.Attribute("ItemName"), "Static.Int");
    EXPECT_EQ(*written.Attribute("ClientItemHandle"), "42");
    EXPECT_EQ(written.Attribute("MaxAge"), nullptr);
    // The empty ReqType is left out, although ItemPath above is kept.
    EXPECT_EQ(written.Attribute("ReqType"), nullptr);
    EXPECT_EQ(written.Child("Value"), nullptr);
    // Quality is never set on this item, so no element is expected for it.
    EXPECT_EQ(written.Child("Quality"), nullptr);
}

TEST(SoapWriter, ArraysOfObjectsAndStringsRepeatTheFieldName) {
    GetProperties request;
    request.ItemIDs.push_back({{}, "", "A"});
    request.ItemIDs.push_back({{}, "Plant", "B"});
    // Three names are given, but only two PropertyNames elements are expected.
    request.PropertyNames = {"dataType", "", "accessRights"};  // empty strings are skipped
    const XmlElement method = Written(request);
    std::vector<std::string> names;
    // Each child becomes "localName=text", so objects show an empty text and string array entries
    // show their value, in the order written.
    for (const XmlElement& child : method.children) names.push_back(child.localName + "=" + child.text);
    EXPECT_EQ(names, (std::vector<std::string>{"ItemIDs=", "ItemIDs=", "PropertyNames=dataType",
                                               "PropertyNames=accessRights"}));
    // children[1] is the second ItemIDs element, the one given the path Plant.
    EXPECT_EQ(*method.children[1].Attribute("ItemPath"), "Plant");
}

// One row of the typed-value table: the name labels the generated test, and xsiType and text are
// the expected output for the value.
struct TypedCase {
    const char* name;
    Variant value;
    const char* xsiType;
    const char* text;
};

// Lets gtest print a failing row by its name instead of a byte dump of the struct.
void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }

class TypedValues : public ::testing::TestWithParam<TypedCase> {};

// Each value type is written with its schema type and text, and reads back as the same value.
TEST_P(TypedValues, WriteAndReadBack) {
    const TypedCase& c = GetParam();
    XmlElement element;
    element.name = element.localName = "Value";
    WriteTypedValue(element, c.value);
    // The attribute is looked up by its local name "type".
    EXPECT_EQ(*element.Attribute("type"), c.xsiType);
    EXPECT_EQ(element.text, c.text);
    const Variant back = ReadTypedValue(element);
    // int and uint are read as their sized types
    const VarType expected = c.value.Type() == vtINT ? vtI4 : c.value.Type() == vtUINT ? vtUI4 : c.value.Type();
    EXPECT_EQ(back.Type(), expected);
    // Values are compared through ToString, so a read-back of a different but equivalent type
    // still shows up through the Type check above.
    EXPECT_EQ(back.ToString(), c.value.ToString());
}

// The lambda names each instance after its row, for example
// Table/TypedValues.WriteAndReadBack/short.
INSTANTIATE_TEST_SUITE_P(
    Table, TypedValues,
    ::testing::Values(TypedCase{"short", Variant(int16_t{-7}), "xsd:short", "-7"},
                      TypedCase{"int", Variant(int32_t{-100000}), "xsd:int", "-100000"},
                      TypedCase{"vtint", Variant::FromInt(5), "xsd:int", "5"},
                      TypedCase{"long", Variant(int64_t{9000000000}), "xsd:long", "9000000000"},
                      TypedCase{"byte", Variant(int8_t{-5}), "xsd:byte", "-5"},
                      TypedCase{"ubyte", Variant(uint8_t{200}), "xsd:unsignedByte", "200"},
                      TypedCase{"ushort", Variant(uint16_t{60000}), "xsd:unsignedShort", "60000"},
                      TypedCase{"uint", Variant(uint32_t{4294967295u}), "xsd:unsignedInt", "4294967295"},
                      TypedCase{"vtuint", Variant::FromUInt(7), "xsd:unsignedInt", "7"},
                      TypedCase{"ulong", Variant(uint64_t{18000000000000000000u}), "xsd:unsignedLong",
                                "18000000000000000000"},
                      TypedCase{"float", Variant(1.5f), "xsd:float", "1.5"},
                      TypedCase{"double", Variant(0.1), "xsd:double", "0.1"},
                      TypedCase{"currency", Variant(Currency{123456}), "xsd:decimal", "12.3456"},
                      TypedCase{"boolean", Variant(true), "xsd:boolean", "true"},
                      TypedCase{"string", Variant("Grüße <&> \"x\""), "xsd:string", "Grüße <&> \"x\""}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(SoapValues, FloatsAreLimitedAndSpecialValuesUseTheSchemaNames) {
    // With true as the second argument, 1e39 gives the same text as 3.4e38.
    EXPECT_EQ(FloatText(1e39, true), FloatText(3.4e38, true));
    EXPECT_EQ(FloatText(std::numeric_limits<double>::infinity(), false), "INF");
    EXPECT_EQ(FloatText(-std::numeric_limits<double>::infinity(), true), "-INF");
    EXPECT_EQ(FloatText(std::nan(""), false), "NaN");
    EXPECT_TRUE(std::isinf(ParseDouble("-INF")));
    EXPECT_TRUE(std::isnan(ParseDouble("NaN")));
    // Surrounding spaces are ignored, but a comma as the decimal mark and empty text are refused.
    EXPECT_EQ(ParseDouble(" 2.5e3 "), 2500.0);
    EXPECT_THROW(ParseDouble("1,5"), EdSOAPValueError);
    EXPECT_THROW(ParseDouble(""), EdSOAPValueError);
}

TEST(SoapValues, ArraysAndBytes) {
    XmlElement ints;
    ints.name = ints.localName = "Value";
    // An I4 array becomes ArrayOfInt with one child per element, each child named int.
    WriteTypedValue(ints, Variant::FromElements(vtI4, {Variant(1), Variant(2), Variant(3)}));
    EXPECT_EQ(*ints.Attribute("type"), "ArrayOfInt");
    ASSERT_EQ(ints.children.size(), 3u);
    EXPECT_EQ(ints.children[2].name, "int");
    EXPECT_EQ(ReadTypedValue(ints), Variant::FromElements(vtI4, {Variant(1), Variant(2), Variant(3)}));

    XmlElement mixed;
    mixed.name = mixed.localName = "Value";
    // A VARIANT array becomes ArrayOfAnyType, and each child carries its own xsi:type, so mixed
    // elements keep their types.
    const Variant any = Variant::FromElements(vtVARIANT, {Variant(1), Variant("two"), Variant(3.5)});
    WriteTypedValue(mixed, any);
    EXPECT_EQ(*mixed.Attribute("type"), "ArrayOfAnyType");
    EXPECT_EQ(*mixed.children[1].Attribute("type"), "xsd:string");
    const Variant anyBack = ReadTypedValue(mixed);
    EXPECT_EQ(anyBack.ElementType(), vtVARIANT);
    EXPECT_EQ(anyBack.Array().Elements()[1], Variant("two"));

    // 100 bytes: 136 Base64 characters, broken after 76
    std::vector<Variant> bytes;
    // Each value i * 7 wraps into a byte, giving 100 varied bytes; 100 bytes make 34 groups of 4
    // characters, which is 136 characters.
    for (int i = 0; i < 100; ++i) bytes.emplace_back(static_cast<uint8_t>(i * 7));
    XmlElement blob;
    blob.name = blob.localName = "Value";
    WriteTypedValue(blob, Variant::FromElements(vtUI1, bytes));
    EXPECT_EQ(*blob.Attribute("type"), "xsd:base64Binary");
    // The first line break in the Base64 text is expected at offset 76.
    EXPECT_EQ(blob.text.find("\r\n"), 76u);
    EXPECT_EQ(ReadTypedValue(blob), Variant::FromElements(vtUI1, bytes));

    XmlElement empty;
    empty.name = empty.localName = "Value";
    // MakeArray with the bounds {{0, 0}} is expected to be written as nil="true".
    WriteTypedValue(empty, Variant::MakeArray(vtI4, {{0, 0}}));
    EXPECT_EQ(*empty.Attribute("nil"), "true");
}

TEST(SoapValues, BinaryValuesAreBoundedByValueAndByReply) {
    // base64 of n bytes: "AAAA" per three zero bytes
    const auto blob = [](size_t bytes) {
        // Every 4 'A' characters decode to 3 zero bytes, so blob(1200000) holds 1600000 characters
        // and decodes to 1200000 bytes.
        return "<Value xsi:type=\"xsd:base64Binary\">" + std::string(bytes / 3 * 4, 'A') + "</Value>";
    };
    XmlElement one;
    one.name = one.localName = "Value";
    one.attributes.push_back({"xsi:type", "type", std::string(kXsiNs), "xsd:base64Binary"});
    // (kMax + 3) / 3 * 4 characters decode to (kMax + 3) / 3 * 3 bytes, which exceeds kMax by 1 to
    // 3 whatever kMax mod 3 is, while kMax / 3 * 4 characters decode to at most kMax bytes.
    one.text = std::string((kMaxBinaryValueBytes + 3) / 3 * 4, 'A');  // just past the bound
    EXPECT_THROW(ReadTypedValue(one), EdSOAPValueError);
    one.text = std::string(kMaxBinaryValueBytes / 3 * 4, 'A');
    EXPECT_EQ(ReadTypedValue(one).Array().Elements().size(), kMaxBinaryValueBytes / 3 * 3);

    // two values of 1.2 MB each: more array elements than a reply may carry
    const std::string items = "<RItemList><Items ItemName=\"A\">" + blob(1200000) + "</Items><Items ItemName=\"B\">" +
                              blob(1200000) + "</Items></RItemList>";
    // Each value alone is within the limit, but together they must fail, so the reply-wide element
    // limit lies at or above 1200000 and below 2400000.
    EXPECT_THROW(ReadReply<ReadResponse>("<ReadResponse>" + items + "</ReadResponse>"), EdSOAPValueError);
    const auto single = ReadReply<ReadResponse>("<ReadResponse><RItemList><Items ItemName=\"A\">" + blob(1200000) +
                                                "</Items></RItemList></ReadResponse>");
    EXPECT_EQ(single.RItemList[0].Items[0].Value.Array().Elements().size(), 1200000u);
}

TEST(SoapValues, ReadingChecksRangesAndNil) {
    const auto read = [](const std::string& type, const std::string& text) {
        XmlElement e;
        e.name = e.localName = "Value";
        e.attributes.push_back({"xsi:type", "type", std::string(kXsiNs), type});
        e.text = text;
        return ReadTypedValue(e);
    };
    EXPECT_EQ(read("xsd:unsignedInt", "4294967295"), Variant(uint32_t{4294967295u}));
    try {
        read("xsd:unsignedInt", "-1");
        FAIL();
    } catch (const EdSOAPValueError& e) {
        // The error text is expected to contain the words "cardinal convert error".
        EXPECT_NE(std::string(e.what()).find("cardinal convert error"), std::string::npos);
    }
    // 18446744073709551616 is 2^64, one past the largest unsignedLong, and 40000 is above the
    // short maximum of 32767.
    EXPECT_THROW(read("xsd:unsignedLong", "18446744073709551616"), EdSOAPValueError);
    EXPECT_THROW(read("xsd:short", "40000"), EdSOAPValueError);
    // Boolean text is trimmed, and text other than true or 1 reads as false instead of raising an
    // error.
    EXPECT_EQ(read("xsd:boolean", " 1 "), Variant(true));
    EXPECT_EQ(read("xsd:boolean", "yes"), Variant(false));
    EXPECT_EQ(read("xsd:duration", "P1D"), Variant("P1D"));
    EXPECT_EQ(read("xsd:QName", "xsd:double"), Variant("xsd:double"));  // unknown types read as text
    // Empty text for a numeric type gives Null, while an empty string stays an empty string.
    EXPECT_TRUE(read("xsd:int", "").IsNull());
    EXPECT_EQ(read("xsd:string", ""), Variant(""));

    XmlElement quality;
    quality.name = quality.localName = "Value";
    quality.attributes.push_back({"xsi:type", "type", std::string(kXsiNs), "OPCQuality"});
    quality.attributes.push_back({"QualityField", "QualityField", "", "bad"});
    // A value typed OPCQuality reads as the text of its QualityField attribute.
    EXPECT_EQ(ReadTypedValue(quality), Variant("bad"));
}

TEST(SoapDateTime, TextCarriesTheZoneOfNowAndReadsBackToLocalTime) {
    const DateTime local = EncodeDateTime({2024, 5, 1, 10, 0, 0, 250});
    const std::string text = DateTimeToXml(local);
    // The bias is in minutes and local time equals UTC minus the bias: a bias of -120 gives the
    // suffix "+02:00".
    const int bias = CurrentLocalBiasMinutes();
    if (bias == 0) {
        EXPECT_EQ(text, "2024-05-01T10:00:00.250Z");
    } else {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%c%02d:%02d", bias < 0 ? '+' : '-', std::abs(bias) / 60,
                      std::abs(bias) % 60);
        EXPECT_EQ(text, std::string("2024-05-01T10:00:00.250") + suffix);
    }
    // DateTime counts days, so 1e-8 is about 0.86 ms, and 1440 minutes make one day.
    EXPECT_NEAR(XmlToDateTime(text), local, 1e-8);
    // UTC texts and texts without an offset are moved into the local zone
    const DateTime utc8 = EncodeDateTime({2024, 5, 1, 8, 0, 0, 0});
    // Text ending in Z and text with no offset are both taken as UTC: with a bias of -120, 08:00
    // reads as 10:00 local.
    EXPECT_NEAR(XmlToDateTime("2024-05-01T08:00:00Z"), utc8 - bias / 1440.0, 1e-8);
    EXPECT_NEAR(XmlToDateTime("2024-05-01T08:00:00"), utc8 - bias / 1440.0, 1e-8);
    // Both offsets name the same instant as 08:00Z: 10:00 at +02:00 and 06:30 at -01:30.
    EXPECT_NEAR(XmlToDateTime("2024-05-01T10:00:00+02:00"), utc8 - bias / 1440.0, 1e-8);
    EXPECT_NEAR(XmlToDateTime("2024-05-01T06:30:00-01:30"), utc8 - bias / 1440.0, 1e-8);
    // fractions beyond milliseconds are cut
    EXPECT_NEAR(XmlToDateTime("2024-05-01T08:00:00.1239Z"), utc8 + 0.123 / 86400 - bias / 1440.0, 1e-9);
}

TEST(SoapDateTime, MalformedTextsAreRefusedWithTheirText) {
    // Each message repeats the refused text, except the one for a bad offset; month 13 counts as a
    // bad date, and an offset without minutes counts as a bad time.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-0x-01T08:00:00Z", "invalid date string: 2024-0x-01T08:00:00Z"},
        {"2024-05", "invalid date string: 2024-05"},
        {"2024-05-01T08:00", "invalid time string: 2024-05-01T08:00"},
        {"2024-05-01T08:0a:00", "invalid time string: 2024-05-01T08:0a:00"},
        {"2024-05-01T08:00:00+0a:00", "invalid time offset"},
        {"2024-05-01T08:00:00+02", "invalid time string: 2024-05-01T08:00:00+02"},
        {"2024-13-01T08:00:00Z", "invalid date string: 2024-13-01T08:00:00Z"},
    };
    for (const auto& [text, message] : cases) {
        try {
            XmlToDateTime(text);
            ADD_FAILURE() << text;
        } catch (const EdDateTimeException& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(SoapReader, ReadsNestedRepliesWhateverTheCaseOfNames) {
    const auto reply = ReadReply<ReadResponse>(
        "<ReadResponse xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\">"
        "<ReadResult RcvTime=\"2024-05-01T08:00:00Z\" ReplyTime=\"2024-05-01T08:00:01Z\" ServerState=\"suspended\"/>"
        "<RItemList><Items ItemName=\"A\" clientitemhandle=\"7\"><Value xsi:type=\"xsd:double\">2.5</Value>"
        "<Quality QualityField=\"uncertainSubNormal\"/></Items>"
        "<Items ItemName=\"B\" ClientItemHandle=\"8\" ResultID=\"E_UNKNOWNITEMNAME\"/></RItemList>"
        "<Errors ID=\"E_UNKNOWNITEMNAME\"><Text>no such item</Text></Errors></ReadResponse>");
    // Attribute names are matched whatever their case, as clientitemhandle shows.
    ASSERT_TRUE(reply.ReadResult);
    EXPECT_EQ(reply.ReadResult->ServerState, serverState::suspended);
    EXPECT_NE(reply.ReadResult->ReplyTime, 0);
    ASSERT_EQ(reply.RItemList.size(), 1u);
    ASSERT_EQ(reply.RItemList[0].Items.size(), 2u);
    const ItemValue& a = reply.RItemList[0].Items[0];
    EXPECT_EQ(a.ClientItemHandle, "7");
    EXPECT_EQ(a.Value, Variant(2.5));
    // The QualityField uncertainSubNormal maps to 0x58, and an item without a Quality element
    // counts as good, 0xC0.
    EXPECT_EQ(ItemValueQuality(a), 0x58);
    EXPECT_EQ(ItemValueQuality(reply.RItemList[0].Items[1]), 0xC0);  // no Quality: good
    EXPECT_EQ(reply.RItemList[0].Items[1].ResultID, "E_UNKNOWNITEMNAME");
    ASSERT_EQ(reply.Errors.size(), 1u);
    EXPECT_EQ(reply.Errors[0].Text, "no such item");
}

TEST(SoapReader, MissingPartsStayAbsent) {
    const auto reply = ReadReply<GetStatusResponse>(
        "<GetStatusResponse xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\">"
        "<Status StartTime=\"2024-05-01T08:00:00Z\" ProductVersion=\"1.2\"><VendorInfo>v</VendorInfo>"
        "<SupportedLocaleIDs>en</SupportedLocaleIDs><SupportedLocaleIDs>de</SupportedLocaleIDs></Status>"
        "</GetStatusResponse>");
    // An element missing from the reply leaves its optional empty, and repeated SupportedLocaleIDs
    // elements fill the vector in document order.
    EXPECT_FALSE(reply.GetStatusResult);
    ASSERT_TRUE(reply.Status);
    EXPECT_EQ(reply.Status->ProductVersion, "1.2");
    EXPECT_EQ(reply.Status->SupportedLocaleIDs, (std::vector<std::string>{"en", "de"}));
}

TEST(SoapReader, FaultsAndOtherDocumentsAreRefused) {
    TdSOAPReader reader;
    try {
        reader.ReadMethod(Envelope("<soap:Fault><faultcode>soap:Server</faultcode>"
                                   "<faultstring>test fault</faultstring></soap:Fault>"));
        FAIL();
    } catch (const EdSOAPFault& e) {
        // A SOAP fault raises EdSOAPFault whose message is the faultcode and faultstring joined by
        // CRLF.
        EXPECT_EQ(std::string(e.what()), "soap:Server\r\ntest fault");
    }
    // HTML, plain text, an envelope with no body and a document with a DTD entity all raise
    // EdSOAPConvertError.
    for (const char* text : {"<html><body>hello</body></html>", "this is not xml",
                             "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"/>",
                             "<!DOCTYPE x [<!ENTITY e \"boom\">]><x>&e;</x>"}) {
        EXPECT_THROW(reader.ReadMethod(text), EdSOAPConvertError) << text;
    }
    // MaxAge text that is not a number raises a value error while the object is being filled.
    EXPECT_THROW(ReadReply<ReadResponse>("<ReadResponse><RItemList><Items MaxAge=\"x1\"/></RItemList></ReadResponse>"),
                 EdSOAPValueError);
}

TEST(XmlDaCodes, ResultIdsQualitiesAndPropertyNames) {
    // An empty ResultID means success, 0.
    EXPECT_EQ(ResultIdToCode(""), 0);
    EXPECT_EQ(ResultIdToCode("E_UNKNOWNITEMNAME"), static_cast<int32_t>(0xC0040007));
    EXPECT_EQ(ResultIdToCode("E_WRITEONLY"), static_cast<int32_t>(0xC0040408));
    EXPECT_EQ(ResultIdToCode("S_CLAMP"), 0x0004000E);
    // A namespace prefix is stripped before the lookup.
    EXPECT_EQ(ResultIdToCode("s0:E_UNKNOWNITEMNAME"), static_cast<int32_t>(0xC0040007));  // a QName
    EXPECT_EQ(ResultIdToCode("E_UNKNOWNITEMPATH"), static_cast<int32_t>(0xC004000A));
    // unknown names fail unless they say they succeed: an unknown error is no success
    EXPECT_EQ(ResultIdToCode("e_unknownitemname"), static_cast<int32_t>(0x80004005));  // compared exactly
    EXPECT_EQ(ResultIdToCode("E_VENDOR_SPECIFIC"), static_cast<int32_t>(0x80004005));
    EXPECT_EQ(ResultIdToCode("E_TIMEDOUT"), static_cast<int32_t>(0x80004005));
    EXPECT_EQ(ResultIdToCode("S_VENDOR_SPECIFIC"), 1);
    EXPECT_EQ(QualityToDa(qualityBits::badWaitingForInitialData), 0x04);
    EXPECT_EQ(QualityToDa(qualityBits::badOutOfService), 0x1C);
    EXPECT_EQ(QualityToDa(qualityBits::goodLocalOverride), 0xD8);
    const auto quality = ReadReply<ReadResponse>(
        "<ReadResponse><RItemList><Items><Quality QualityField=\"vendorQuality\"/></Items></RItemList></ReadResponse>");
    // An unknown QualityField name maps to 0x04, not to good.
    EXPECT_EQ(ItemValueQuality(quality.RItemList[0].Items[0]), 0x04);  // unknown names are not good
    EXPECT_EQ(PropertyIdToName(102), "highEU");
    // An unknown property ID becomes its decimal text, and PropertyNameToId turns numeric text
    // back into the number.
    EXPECT_EQ(PropertyIdToName(5000), "5000");
    // The lookup strips the prefix and ignores case; a name that is neither known nor numeric
    // gives 999999.
    EXPECT_EQ(PropertyNameToId("xsd:DATATYPE"), 1);
    EXPECT_EQ(PropertyNameToId("5000"), 5000);
    EXPECT_EQ(PropertyNameToId("vendorThing"), 999999);
    // The item path is the part before the first "//"; an ID without "//" has an empty path.
    EXPECT_EQ(SplitItemId("Plant//Tank1.Level"), (std::pair<std::string, std::string>{"Plant", "Tank1.Level"}));
    EXPECT_EQ(SplitItemId("Tank1.Level"), (std::pair<std::string, std::string>{"", "Tank1.Level"}));
    EXPECT_EQ(ServerStateToDa(serverState::commFault), 6);
}

}  // namespace
}  // namespace vela::xml
