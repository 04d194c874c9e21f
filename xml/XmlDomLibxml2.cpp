// The libxml2 back-end of the XML model.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <memory>
#include <string>

#include "xml/XmlDom.h"

namespace vela::xml {
namespace {

// Deleters for the unique_ptr aliases below, so each libxml2 object is released by its matching
// libxml2 free function on every way out of scope, including when an XmlError is thrown partway
// through.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ContextFree {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
struct BufferFree {
    void operator()(xmlChar* bytes) const { xmlFree(bytes); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;
using Context = std::unique_ptr<xmlParserCtxt, ContextFree>;
using Buffer = std::unique_ptr<xmlChar, BufferFree>;

// Reinterprets the string's bytes as libxml2's character type. The pointer lives only as long as
// the string, so a temporary such as Xml(std::string(local)) is usable only within the call it is
// passed to.
const xmlChar* Xml(const std::string& text) {
    return reinterpret_cast<const xmlChar*>(text.c_str());
}
// A null libxml2 string, such as an absent prefix or href, becomes an empty std::string instead of
// being used to construct one.
std::string Text(const xmlChar* text) {
    return text ? reinterpret_cast<const char*>(text) : "";
}

// A function-local static is initialised exactly once, and C++ makes concurrent first callers wait
// for it, so xmlInitParser is never run by two threads at once.
void InitialiseOnce() {
    // libxml2 sets up its tables on first use, which is not safe from two threads at once
    [[maybe_unused]] static const bool initialised = [] {
        xmlInitParser();
        return true;
    }();
}

// What the parser's callbacks report back, reached through the context's _private.
struct ParseState {
    // Only the first message of level XML_ERR_ERROR or above is kept, together with its line;
    // warnings and later errors are ignored.
    std::string firstError;
    int errorLine = 0;
    // Set by OnDoctype; ParseXml rejects the document for it before looking at any other error.
    bool doctype = false;
    // elements and attributes seen while parsing, against the limit: libxml2's own tree of a
    // document of many tiny elements costs far more than the text, so it stops at the limit
    size_t nodes = 0, maxNodes = 0;
    // Set when the running count passed maxNodes and the parse was stopped.
    bool tooManyNodes = false;
    // libxml2's own SAX2 start-element handler, which builds the tree; OnStartElement counts and
    // then forwards to it.
    startElementNsSAX2Func startElement = nullptr;
};

// The callbacks receive the parser context as their void* argument; ParseXml stores its stack
// ParseState in _private, so the state must outlive the parse.
ParseState& StateOf(void* context) {
    return *static_cast<ParseState*>(static_cast<xmlParserCtxt*>(context)->_private);
}

// Trailing newlines and spaces are trimmed, so the message reads as one line after "XML error at
// line N: ".
void OnError(void* context, xmlError* error) {
    ParseState& state = StateOf(context);
    if (error->level < XML_ERR_ERROR || !state.firstError.empty()) return;
    state.firstError = error->message ? error->message : "unknown error";
    while (!state.firstError.empty() && (state.firstError.back() == '\n' || state.firstError.back() == ' '))
        state.firstError.pop_back();
    state.errorLine = error->line;
}

void OnStartElement(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri,
                    int namespaceCount, const xmlChar** namespaces, int attributeCount, int defaulted,
                    const xmlChar** attributes) {
    ParseState& state = StateOf(context);
    // Each start tag costs one node, plus one for each attribute and each namespace declaration.
    // With maxNodes 10, an element with 3 attributes and 1 xmlns costs 5: a second such element
    // reaches 10 and is still allowed, and a third reaches 15 and stops the parse.
    state.nodes += 1 + static_cast<size_t>(std::max(attributeCount, 0)) + static_cast<size_t>(std::max(namespaceCount, 0));
    if (state.nodes > state.maxNodes) {
        state.tooManyNodes = true;
        // The element that crossed the limit is not forwarded, so the tree grows no further.
        xmlStopParser(static_cast<xmlParserCtxt*>(context));
        return;
    }
    state.startElement(context, localName, prefix, uri, namespaceCount, namespaces, attributeCount, defaulted,
                       attributes);
}

// Called before the internal subset is read: stopping here leaves no entity to expand.
void OnDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    StateOf(context).doctype = true;
    // Because the flag is checked first, a parse stopped here is reported as a DOCTYPE rejection,
    // not as a generic parse failure.
    xmlStopParser(static_cast<xmlParserCtxt*>(context));
}

// Converts libxml2's tree into XmlElement values recursively. One budget, built from the limits,
// is charged for every element (with its depth) and every attribute, so the check covers the whole
// tree.
class TreeReader {
public:
    explicit TreeReader(const XmlLimits& limits) : budget_(limits) {}

    XmlElement Read(const xmlNode* node, size_t depth) {
        budget_.Element(depth);
        XmlElement element;
        element.localName = Text(node->name);
        // The qualified name is taken from the namespace's prefix: element x in a namespace with
        // prefix "a" gives "a:x"; with a default namespace or none it is just "x".
        element.name =
            node->ns && node->ns->prefix ? Text(node->ns->prefix) + ':' + element.localName : element.localName;
        if (node->ns) element.namespaceUri = Text(node->ns->href);
        // Namespace declarations come first among the attributes and are placed in the xmlns
        // namespace. xmlns:p="u" gives localName "p" and name "xmlns:p"; a default declaration
        // gives "xmlns" for both.
        for (const xmlNs* ns = node->nsDef; ns; ns = ns->next) {
            budget_.Count();
            XmlAttribute& declaration = element.attributes.emplace_back();
            declaration.localName = ns->prefix ? Text(ns->prefix) : "xmlns";
            declaration.name = ns->prefix ? "xmlns:" + declaration.localName : "xmlns";
            declaration.namespaceUri = detail::kXmlnsNamespace;
            declaration.value = Text(ns->href);
        }
        for (const xmlAttr* property = node->properties; property; property = property->next) {
            budget_.Count();
            XmlAttribute& attribute = element.attributes.emplace_back();
            attribute.localName = Text(property->name);
            attribute.name = property->ns && property->ns->prefix
                                 ? Text(property->ns->prefix) + ':' + attribute.localName
                                 : attribute.localName;
            if (property->ns) attribute.namespaceUri = Text(property->ns->href);
            // With inLine 1, the attribute's child nodes are joined into one newly allocated
            // string, which Buffer frees; a null result becomes "".
            const Buffer value(xmlNodeListGetString(node->doc, property->children, 1));
            attribute.value = Text(value.get());
        }
        // Only element, text and CDATA children are kept. All text is concatenated into one string
        // wherever it falls between child elements, and any other node type is dropped.
        for (const xmlNode* child = node->children; child; child = child->next) {
            if (child->type == XML_ELEMENT_NODE) {
                element.children.push_back(Read(child, depth + 1));
            } else if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
                element.text += Text(child->content);
            }
        }
        detail::DropLayoutText(element);
        return element;
    }

private:
    detail::TreeBudget budget_;
};

// Builds a libxml2 document from an XmlElement tree. scope_ follows the namespaces in effect
// across the recursion: Enter is called before an element and Leave after its children.
class TreeWriter {
public:
    explicit TreeWriter(xmlDoc* doc) : doc_(doc) {}

    // The node is linked to its parent before its names are resolved: xmlSearchNs looks upwards.
    void Write(const XmlElement& element, xmlNode* parent) {
        std::vector<std::string> attributeUris;
        // Enter returns the element's own namespace URI and fills attributeUris, which the
        // attribute loop reads by index; an empty entry means the attribute has no namespace.
        const std::string uri = scope_.Enter(element, attributeUris);
        const auto [prefix, local] = detail::SplitName(element.name);
        xmlNode* node = xmlNewDocNode(doc_, nullptr, Xml(std::string(local)), nullptr);
        if (!node) throw XmlError("XML write: out of memory");
        if (parent) {
            xmlAddChild(parent, node);
        } else {
            xmlDocSetRootElement(doc_, node);
        }
        // All declarations are created before any name is resolved, so Find can see prefixes
        // declared on this same element.
        for (const XmlAttribute& attribute : element.attributes) {
            if (!detail::IsNamespaceDeclaration(attribute.name)) continue;
            const auto declared = detail::SplitName(attribute.name);
            // libxml2 declares the xml prefix itself and refuses to do it again
            if (declared.first == "xmlns" && declared.second == "xml") continue;
            const std::string name(declared.second);
            // For a plain "xmlns" the prefix part is empty, and a null prefix declares the default
            // namespace; for "xmlns:p" the prefix is "p".
            xmlNewNs(node, Xml(attribute.value), declared.first.empty() ? nullptr : Xml(name));
        }
        // Only an element with a URI gets a namespace. Find looks the prefix up from this node
        // towards the root and throws if no declaration is in scope.
        if (!uri.empty()) xmlSetNs(node, Find(node, prefix));
        for (size_t i = 0; i < element.attributes.size(); ++i) {
            const XmlAttribute& attribute = element.attributes[i];
            if (detail::IsNamespaceDeclaration(attribute.name)) continue;
            const auto [attributePrefix, attributeLocal] = detail::SplitName(attribute.name);
            xmlNs* ns = attributeUris[i].empty() ? nullptr : Find(node, attributePrefix);
            if (!xmlNewNsProp(node, ns, Xml(std::string(attributeLocal)), Xml(attribute.value)))
                throw XmlError("XML write: out of memory");
        }
        // The text goes in as a single node ahead of the children, with its length passed
        // explicitly.
        if (!element.text.empty())
            xmlAddChild(node, xmlNewDocTextLen(doc_, Xml(element.text), static_cast<int>(element.text.size())));
        for (const XmlElement& child : element.children) Write(child, node);
        // Called only after the children, so their lookups still see this element's scope.
        scope_.Leave();
    }

private:
    xmlNs* Find(xmlNode* node, std::string_view prefix) {
        // A null prefix makes xmlSearchNs look for the default namespace.
        xmlNs* ns = xmlSearchNs(doc_, node, prefix.empty() ? nullptr : Xml(std::string(prefix)));
        if (!ns) throw XmlError("XML write: no namespace for prefix \"" + std::string(prefix) + "\"");
        return ns;
    }

    xmlDoc* doc_;
    detail::WriteScope scope_;
};

}  // namespace

// The rejections run in a fixed order: input checks, then a DOCTYPE, then the node limit, then
// parse errors, then a missing root.
XmlElement ParseXml(std::string_view bytes, const XmlLimits& limits) {
    detail::CheckInput(bytes, limits);
    InitialiseOnce();
    const Context context(xmlNewParserCtxt());
    if (!context || !context->sax) throw XmlError("XML error: out of memory");
    ParseState state;
    // The state lives on this stack frame and is reached only while xmlCtxtReadMemory runs.
    context->_private = &state;
    context->sax->serror = OnError;
    context->sax->internalSubset = OnDoctype;
    // comments and processing instructions are no part of the model: the parser keeps none
    // (each would cost a node of its own, uncounted)
    context->sax->comment = nullptr;
    context->sax->processingInstruction = nullptr;
    state.maxNodes = limits.maxNodes;
    state.startElement = context->sax->startElementNs;
    // The counting wrapper is installed only when a default handler exists to forward to.
    if (state.startElement) context->sax->startElementNs = OnStartElement;
    // no XML_PARSE_NOENT, DTDLOAD or HUGE: entities stay unexpanded, nothing is fetched, and the
    // parser keeps its own bounds on depth and sizes
    const int options = XML_PARSE_NONET | XML_PARSE_NOCDATA;
    const Doc doc(
        xmlCtxtReadMemory(context.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options));
    // Both of these stop the parser, so they are checked first; the reason the parse was stopped
    // is then the one reported.
    if (state.doctype) throw XmlError("XML error: a DOCTYPE is not allowed");
    if (state.tooManyNodes)
        throw XmlError("XML error: more than " + std::to_string(limits.maxNodes) + " elements and attributes");
    // Any of these conditions means failure; the message carries the first reported error and its
    // line when there is one.
    if (!doc || !context->wellFormed || !context->nsWellFormed || !state.firstError.empty()) {
        if (state.firstError.empty()) throw XmlError("XML error: the document is not well-formed");
        throw XmlError("XML error at line " + std::to_string(state.errorLine) + ": " + state.firstError);
    }
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    // A second guard, for the case where a subset was recorded in the tree anyway.
    if (doc->intSubset || doc->extSubset) throw XmlError("XML error: a DOCTYPE is not allowed");
    if (!root) throw XmlError("XML error: no root element");
    TreeReader reader(limits);
    // The root counts as depth 1 for the budget.
    return reader.Read(root, 1);
}

std::string WriteXml(const XmlElement& root) {
    InitialiseOnce();
    const Doc doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    if (!doc) throw XmlError("XML write: out of memory");
    TreeWriter(doc.get()).Write(root, nullptr);
    xmlChar* bytes = nullptr;
    int size = 0;
    // The document is dumped as UTF-8, with formatting on.
    xmlDocDumpFormatMemoryEnc(doc.get(), &bytes, &size, "UTF-8", 1);
    // Buffer owns the output immediately, so it is freed on the throw below as well.
    const Buffer owned(bytes);
    if (!owned || size < 0) throw XmlError("XML write: out of memory");
    return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<size_t>(size));
}

}  // namespace vela::xml
