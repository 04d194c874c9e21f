/*
 * Parses and checks a vela_cli command line: the first argument names the server, and its form
 * picks COM (ProgID or class id), XML-DA (http or https) or OPC UA (opc.tcp). ParseArguments then
 * reads options, one command and its operands. Each option is looked up in the kOptions table,
 * which says whether it takes a value, which commands it fits and which server kinds.
 * CheckOptionValue checks and rewrites each value as it is read; CheckCombinations runs after the
 * whole line is read, server-kind checks first. Every refusal is thrown as a UsageError whose text
 * names the problem.
 */
#include "cli/CliArguments.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <cmath>
#include <cstdint>

#include "base/ProxyTunnel.h"
#include "base/Text.h"
#include "ua/transport/uaStackClient.h"

namespace vela::cli {
namespace {

// Which commands an option belongs to; Connecting covers every command except trust.
enum class Applies { All, Browse, Subscribe, ReadAndSubscribe, Trust, Connecting };

// Which servers an option means something to; the others refuse it rather than drop it.
enum class Serves { Both, Ua, Https, Com, Network };

// An option that is not valued is stored with the value "1" when present.
struct OptionRule {
    const char* name;
    bool valued;
    Applies applies;
    Serves serves = Serves::Both;
};

// Lookup is by exact name, so order does not matter. ParseArguments stores only names found here,
// which is why the later checks dereference FindOption without a null test.
constexpr OptionRule kOptions[] = {
    {"--mode", true, Applies::All, Serves::Ua},
    {"--policy", true, Applies::All, Serves::Ua},
    {"--cert", true, Applies::All, Serves::Ua},
    {"--key", true, Applies::All, Serves::Ua},
    {"--user", true, Applies::All, Serves::Network},
    {"--password", true, Applies::All, Serves::Network},
    {"--user-cert", true, Applies::All, Serves::Ua},
    {"--user-key", true, Applies::All, Serves::Ua},
    {"--allow-cleartext-password", false, Applies::All, Serves::Ua},
    {"--proxy", true, Applies::All, Serves::Network},
    {"--timeout", true, Applies::All},
    {"--items", true, Applies::ReadAndSubscribe},
    {"--rate", true, Applies::Subscribe},
    {"--seconds", true, Applies::Subscribe},
    {"--depth", true, Applies::Browse},
    {"--flat", false, Applies::Browse},
    {"--filter", true, Applies::Browse},
    {"--pki", true, Applies::All, Serves::Ua},
    {"--accept-any-certificate", false, Applies::Connecting, Serves::Ua},
    {"--reject-untrusted", false, Applies::All, Serves::Https},
    {"--yes", false, Applies::Trust, Serves::Ua},
    {"--computer", true, Applies::All, Serves::Com},
};

// A command must match one of these exactly, case included.
constexpr const char* kCommands[] = {"status", "browse", "read", "write", "subscribe", "trust"};

// Modes are stored in lower case; policies keep this spelling after a match that ignores case.
constexpr const char* kModes[] = {"none", "sign", "encrypt"};
constexpr const char* kPolicies[] = {"None", "Basic128Rsa15", "Basic256", "Basic256Sha256", "Aes128_Sha256_RsaOaep",
                                     "Aes256_Sha256_RsaPss"};

// Exact comparison, so "--Mode" is an unknown option.
const OptionRule* FindOption(const std::string& name) {
    for (const OptionRule& rule : kOptions)
        if (name == rule.name) return &rule;
    return nullptr;
}

// The final false covers any value the switch does not name.
bool AppliesTo(Applies applies, const std::string& command) {
    switch (applies) {
        case Applies::All: return true;
        case Applies::Browse: return command == "browse";
        case Applies::Subscribe: return command == "subscribe";
        case Applies::ReadAndSubscribe: return command == "read" || command == "subscribe";
        case Applies::Trust: return command == "trust";
        case Applies::Connecting: return command != "trust";
    }
    return false;
}

// All falls to the default, "every command".
const char* AppliesText(Applies applies) {
    switch (applies) {
        case Applies::Browse: return "browse";
        case Applies::Subscribe: return "subscribe";
        case Applies::ReadAndSubscribe: return "read and subscribe";
        case Applies::Trust: return "trust";
        case Applies::Connecting: return "every command but trust";
        default: return "every command";
    }
}

// A name of the list without regard to case, in the list's spelling.
template <size_t N>
std::optional<std::string> OneOf(const char* const (&names)[N], const std::string& text) {
    // "basic256sha256" matches and gives back "Basic256Sha256", the list's spelling.
    for (const char* name : names)
        if (EqualsNoCase(name, text)) return std::string(name);
    return std::nullopt;
}

template <size_t N>
std::string Listed(const char* const (&names)[N], const char* separator) {
    std::string text;
    // The separator comes only between names: kModes with ", " gives "none, sign, encrypt".
    for (const char* name : names) text += (text.empty() ? "" : separator) + std::string(name);
    return text;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

bool StartsWithNoCase(const std::string& text, std::string_view start) {
    // The size test comes first, so the substr never runs past the end of the text.
    return text.size() >= start.size() && EqualsNoCase(std::string_view(text).substr(0, start.size()), start);
}

bool HasGroupSeparator(const std::string& text) {
    // Catches forms like "1,000", "1'000", "1_000" and "1 000", so the error can say why.
    return text.find_first_of(",'_ ") != std::string::npos;
}

// Rewrites value in place into its stored form: "SignAndEncrypt" becomes "encrypt", and "basic256"
// becomes "Basic256". Numbers are only checked and stay as text. --rate takes 0 while --timeout
// needs at least 1. An empty value is refused for every other valued option except --password,
// which may be empty; an empty --mode or --policy fails its list match instead.
void CheckOptionValue(const std::string& name, std::string& value) {
    if (name == "--mode") {
        if (EqualsNoCase(value, "signandencrypt")) value = "encrypt";
        auto mode = OneOf(kModes, value);
        if (!mode) throw UsageError("--mode: " + Quoted(value) + " is no security mode; use " + Listed(kModes, ", "));
        value = *mode;
    } else if (name == "--policy") {
        auto policy = OneOf(kPolicies, value);
        if (!policy)
            throw UsageError("--policy: " + Quoted(value) + " is no security policy; use " + Listed(kPolicies, ", "));
        value = *policy;
    } else if (name == "--timeout") {
        WholeNumber(name, value, 1, INT32_MAX);
    } else if (name == "--rate") {
        WholeNumber(name, value, 0, INT32_MAX);
    } else if (name == "--depth") {
        WholeNumber(name, value, 1, 1000);
    } else if (name == "--seconds") {
        Seconds(name, value);
    } else if (name == "--proxy") {
        CheckProxyUrl(value);
    } else if (value.empty() && name != "--password") {
        throw UsageError(name + " needs a value that is not empty");
    }
}

// What makes sense to one kind of server only, refused for the other: first, so that a person who
// typed an option of the other kind hears that rather than a later consequence of it.
void CheckServerKind(const Arguments& args) {
    // A URL counts as https only on the XML-DA side. trust is refused for both XML-DA and COM
    // servers.
    const bool https = args.xmlDa && StartsWithNoCase(args.url, "https://");
    if (args.xmlDa && args.command == "trust")
        throw UsageError("trust applies to opc.tcp:// servers only; an https:// server's certificate is accepted "
                         "unless --reject-untrusted is given");
    if (args.comDa && args.command == "trust")
        throw UsageError("trust applies to opc.tcp:// servers only; a classic DA server has no certificate");
    for (const auto& [name, value] : args.options) {
        // Never null here: every name in options was found by FindOption when it was parsed.
        const Serves serves = FindOption(name)->serves;
        if (serves == Serves::Ua && (args.xmlDa || args.comDa))
            throw UsageError(name + " applies to opc.tcp:// servers only");
        if (serves == Serves::Network && args.comDa)
            throw UsageError(name + " applies to opc.tcp:// and http(s):// servers; COM brings its own security");
        if (serves == Serves::Com && !args.comDa)
            throw UsageError(name + " applies to classic DA servers (a ProgID or {class id}) only");
        if (serves == Serves::Https && !https)
            throw UsageError(name + " applies to https:// servers only" +
                             std::string(args.xmlDa ? ", an http:// server has no certificate"
                                                    : "; an opc.tcp:// server's certificate is checked "
                                                      "against the certificate store (--pki)"));
    }
    if (args.xmlDa && args.Has("--proxy") && !StartsWithNoCase(args.Option("--proxy"), "http://"))
        throw UsageError("--proxy: " + Quoted(MaskedProxyUrl(args.Option("--proxy"))) +
                         " cannot carry XML-DA; use an HTTP proxy, http://[user:password@]host[:port]");
}

// The checks run in a fixed order: server kind, then each option against the command, then pairs
// of options, then mode and policy, then the operand count.
void CheckCombinations(const Arguments& args) {
    const std::string& command = args.command;
    CheckServerKind(args);
    for (const auto& [name, value] : args.options) {
        const OptionRule& rule = *FindOption(name);
        if (!AppliesTo(rule.applies, command))
            throw UsageError(name + " applies to " + AppliesText(rule.applies) + ", not to " + command);
    }
    if (args.Has("--depth") && args.flat)
        throw UsageError("--depth does not go with --flat, which lists every level below the node");
    // Each of the pair given without the other is refused.
    if (args.Has("--cert") != args.Has("--key"))
        throw UsageError("--cert and --key go together: the client's application certificate and its private key");
    if (args.Has("--user-cert") != args.Has("--user-key"))
        throw UsageError("--user-cert and --user-key go together: the user's certificate and its private key");
    if (args.Has("--user") && args.Has("--user-cert"))
        throw UsageError("choose one login: --user NAME or --user-cert FILE --user-key FILE");
    // Without any login the password would have nothing to go with; XML-DA gets the message
    // without the certificate choice.
    if (args.Has("--password") && !args.Has("--user") && !args.Has("--user-cert"))
        throw UsageError(args.xmlDa ? "--password needs --user NAME"
                                    : "--password needs --user NAME (or --user-cert FILE, whose key it unlocks)");
    if (args.Has("--allow-cleartext-password") && !args.Has("--user"))
        throw UsageError("--allow-cleartext-password needs --user NAME");
    // Without --mode it counts as none. --policy Basic256 alone is refused, and so is --mode sign
    // --policy None.
    const std::string mode = args.Has("--mode") ? args.Option("--mode") : "none";
    const std::string policy = args.Option("--policy");
    if (mode == "none" && !policy.empty() && policy != "None")
        throw UsageError("--policy " + policy + " needs --mode sign or --mode encrypt");
    if (mode != "none" && policy == "None")
        throw UsageError("--mode " + mode + " needs a --policy other than None");

    const size_t operands = args.operands.size();
    // Operand counts by command: none for status and trust, at most one node for browse, at least
    // one item (or --items) for read and subscribe, exactly two for write.
    if ((command == "status" || command == "trust") && operands > 0)
        throw UsageError(command + " takes no operands, not " + Quoted(args.operands[0]));
    if (command == "browse" && operands > 1) throw UsageError("browse takes at most one node, not " + Quoted(args.operands[1]));
    if ((command == "read" || command == "subscribe") && operands == 0 && !args.Has("--items"))
        throw UsageError(command + " needs at least one item id (or --items FILE)");
    // With more than two operands the message adds a hint to quote the value, since each
    // blank-separated word becomes an operand.
    if (command == "write" && operands != 2)
        throw UsageError("write needs an item id and a value: write ITEM VALUE" +
                         std::string(operands > 2 ? " (quote a value that holds blanks)" : ""));
}

}  // namespace

// The whole text must be one integer, starting with a digit or '-'. "12abc" stops early and is
// refused; "-" alone is not a number; "1,000" gets the group-separator hint. A value beyond
// int64_t gives result_out_of_range and is reported as out of range, like a value outside
// min..max.
int64_t WholeNumber(const std::string& option, const std::string& text, int64_t min, int64_t max) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    const bool digitsOnly = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-');
    if (!digitsOnly || stop != end || error == std::errc::invalid_argument) {
        if (HasGroupSeparator(text))
            throw UsageError(option + ": " + Quoted(text) + " is not a whole number (write it without group separators)");
        throw UsageError(option + ": " + Quoted(text) + " is not a whole number");
    }
    if (error == std::errc::result_out_of_range || value < min || value > max)
        throw UsageError(option + ": " + text + " is out of range (" + std::to_string(min) + ".." + std::to_string(max) + ")");
    return value;
}

// Accepts forms such as "0.5", ".5" and "1e3". "0,5" is refused with the decimal-point hint. Text
// starting with a letter, such as "inf", is refused at once, and a value too large for a double,
// such as "1e400", fails the error test and is reported as not a number.
double Seconds(const std::string& option, const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    const bool numberStart =
        !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.' || text[0] == '-');
    if (!numberStart || stop != end || error != std::errc()) {
        if (text.find(',') != std::string::npos)
            throw UsageError(option + ": " + Quoted(text) + " is not a number of seconds (use '.' as the decimal point)");
        throw UsageError(option + ": " + Quoted(text) + " is not a number of seconds");
    }
    // 0 and negative values are refused; the upper limit is 1e9 seconds.
    if (!std::isfinite(value) || value <= 0 || value > 1e9)
        throw UsageError(option + ": " + text + " is out of range (more than 0, at most 1e9 seconds)");
    return value;
}

namespace {

// host[:port] of an http(s) URL, by the rules the UA transport applies to opc.tcp:// URLs.
void CheckHttpAuthority(const std::string& url, const std::string& authority) {
    // refuse always throws, so no line after a call to it runs for that input.
    const auto refuse = [&url](const std::string& why) { throw UsageError(url + ": " + why); };
    if (authority.find('@') != std::string::npos)
        refuse("a user and password go in --user and --password, not in the URL");
    std::string host = authority;
    std::optional<std::string> port;
    // "[::1]:8080" gives host "::1" and port "8080"; "[]" gives an empty host, refused below.
    if (authority.starts_with("[")) {  // an IPv6 address: [::1]:8080
        const size_t close = authority.find(']');
        if (close == std::string::npos) refuse("a bracketed host needs its ']'");
        host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        // After the ']' only ":port" may follow.
        if (!after.empty() && after[0] != ':') refuse("the host is followed by neither ':' nor '/'");
        if (!after.empty()) port = after.substr(1);
    } else {
        const size_t colon = authority.find(':');
        // Two colons without brackets can only be an IPv6 address, so "a:b:c" is refused.
        if (colon != std::string::npos && authority.find(':', colon + 1) != std::string::npos)
            refuse("an IPv6 address goes in brackets, e.g. http://[::1]:8080/");
        // With no colon, substr(0, npos) keeps the whole authority as the host.
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) refuse("no host in the URL");
    if (!port) return;
    if (port->empty()) refuse("no port after the ':'");
    // The digits-only test runs first, so from_chars never sees a sign. "99999" parses but fails
    // the range; a very long number fails with result_out_of_range.
    if (port->find_first_not_of("0123456789") != std::string::npos) refuse("the port '" + *port + "' is not a number");
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (error != std::errc() || value < 1 || value > 65535) refuse("the port " + *port + " is out of range (1..65535)");
}

}  // namespace

bool CheckEndpointUrl(const std::string& url) {
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        throw UsageError(Quoted(url) + " is not a server URL: the command line starts with the server's URL, "
                         "e.g. opc.tcp://host:4840 (OPC UA) or http://host:8080/path (OPC XML-DA), or with a "
                         "classic DA server's ProgID (Vendor.Server.1) or {class id}");
    const std::string scheme = AsciiLower(url.substr(0, schemeEnd));
    if (scheme == "http" || scheme == "https") {
        if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
            throw UsageError(Quoted(url) + ": a URL holds no blanks or control characters");
        const std::string rest = url.substr(schemeEnd + 3);
        CheckHttpAuthority(url, rest.substr(0, rest.find_first_of("/?#")));
        return true;
    }
    if (scheme != "opc.tcp")
        throw UsageError(url + ": " + scheme + ":// is not supported; vela_cli speaks opc.tcp:// (OPC UA) and "
                         "http:// or https:// (OPC XML-DA)");
    try {
        // The transport's Exception is rethrown as a UsageError, so a bad opc.tcp URL counts as a
        // usage error.
        ua::ParseEndpointUrl(url);  // the transport's own rules: host, brackets, port 1..65535
    } catch (const Exception& e) {
        throw UsageError(e.what());
    }
    return false;
}

// Two forms are accepted: 38 characters in braces, with dashes at positions 9, 14, 19 and 24 and
// hex digits elsewhere; or at most 39 characters that start with a letter, hold at least one dot
// and use only letters, digits, '.', '_' and '-'. "Vendor.Server.1" passes, while any URL fails
// because of its ':' and '/'. A name such as "localhost" fails too and goes on to
// CheckEndpointUrl.
bool IsComServerName(const std::string& name) {
    if (name.size() == 38 && name.front() == '{' && name.back() == '}') {
        for (size_t i = 1; i < 37; ++i) {
            const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
            if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
        }
        return true;
    }
    if (name.empty() || name.size() > 39 || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    if (name.find('.') == std::string::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

void CheckProxyUrl(const std::string& url) {
    const size_t schemeEnd = url.find("://");
    const std::string scheme = schemeEnd == std::string::npos ? std::string() : AsciiLower(url.substr(0, schemeEnd));
    // Only the scheme is checked here; ParseProxy applies its own rules to the rest, and its
    // errors are rethrown with the "--proxy: " prefix.
    if (scheme != "http" && scheme != "urn" && scheme != "socks4")
        throw UsageError("--proxy: " + Quoted(MaskedProxyUrl(url)) +
                         " is not a proxy URL of a supported kind; use http://[user:password@]host[:port] (HTTP "
                         "CONNECT) or socks4://host[:port]");
    try {
        ParseProxy(url);
    } catch (const Exception& e) {
        throw UsageError(std::string("--proxy: ") + e.what());
    }
}

// A three-byte prefix is skipped when the content starts with it. Lines are split at '\n' and
// trimmed; blank lines and those starting with '#' are dropped. The loop condition start <= size
// also takes a last line with no '\n'. Empty content gives no lines.
std::vector<std::string> ItemLines(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = content.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (start <= content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        const std::string_view line = TrimBlanks(std::string_view(content).substr(start, end - start));
        if (!line.empty() && line[0] != '#') lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

// --help or -h anywhere before a "--" wins before any other check, even when the URL is bad.
Arguments ParseArguments(const std::vector<std::string>& arguments) {
    Arguments args;
    for (const std::string& argument : arguments) {
        if (argument == "--") break;
        if (argument == "--help" || argument == "-h") {
            args.help = true;
            return args;
        }
    }
    if (arguments.empty()) throw UsageError("no server URL given");
    args.url = arguments[0];
    if (IsComServerName(args.url))
        args.comDa = true;
    else
        args.xmlDa = CheckEndpointUrl(args.url);
    bool optionsEnded = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && argument.starts_with("--")) {
            const size_t equals = argument.find('=');
            const std::string name = argument.substr(0, equals);
            const OptionRule* rule = FindOption(name);
            if (!rule) throw UsageError("unknown option " + name + " (vela_cli --help lists them)");
            // A second use of the same option is refused rather than one overriding the other.
            if (args.Has(name)) throw UsageError(name + " is given twice");
            std::string value = "1";
            if (rule->valued) {
                // Either "--name=value" or the next argument, even when that argument itself
                // starts with "--".
                if (equals != std::string::npos) value = argument.substr(equals + 1);
                else if (i + 1 < arguments.size()) value = arguments[++i];
                else throw UsageError(name + " needs a value");
                CheckOptionValue(name, value);
            } else if (equals != std::string::npos) {
                // "--flat=1" is refused: a flag takes no value.
                throw UsageError(name + " takes no value");
            }
            if (name == "--flat") args.flat = true;
            args.options[name] = value;
        } else if (args.command.empty()) {
            if (std::find(std::begin(kCommands), std::end(kCommands), argument) == std::end(kCommands))
                throw UsageError("unknown command " + Quoted(argument) + "; use " + Listed(kCommands, ", "));
            args.command = argument;
        } else {
            args.operands.push_back(argument);
        }
    }
    if (args.command.empty()) throw UsageError("no command given; use " + Listed(kCommands, ", "));
    // Combinations are checked only once the whole line is read, since an option may come before
    // or after the command.
    CheckCombinations(args);
    return args;
}

// The usage text names every option of kOptions and the exit codes.
const char* UsageText() {
    return "usage: vela_cli URL [options] COMMAND [operands]\n"
           "       vela_cli --help\n"
           "\n"
           "URL: the server, port 1..65535\n"
           "  opc.tcp://host[:port][/path]          OPC UA (default port 4840)\n"
           "  http://host[:port]/path, https://...  OPC XML-DA (default port 80, 443)\n"
           "  Vendor.Server.1 or {class id}         a classic OPC DA 1.0/2.0/3.0 server over COM, by\n"
           "                                        ProgID or class id (Windows build)\n"
           "\n"
           "commands:\n"
           "  status                      the server's state, product and time\n"
           "  browse [NODE]               the nodes below NODE (default: the server's browse root)\n"
           "      [--depth N] [--flat] [--filter MASK]\n"
           "  read ITEM... [--items FILE] each item's value, quality and time, one line each\n"
           "  write ITEM VALUE            writes the value, then reads the item back\n"
           "  subscribe ITEM... [--items FILE] [--rate MS] [--seconds S]\n"
           "                              each change until Ctrl-C, or for S seconds\n"
           "  trust [--yes]               shows the server's certificate and how the store judges it;\n"
           "                              stores it as trusted when you say so (--yes: unasked);\n"
           "                              opc.tcp:// servers only\n"
           "\n"
           "items and nodes: OPC UA node ids (ns=2;s=Line1.Speed, i=2258); XML-DA item ids, ItemName\n"
           "or ItemPath//ItemName (browse shows them in brackets). Qualities: UA status codes\n"
           "(0x00000000 Good); XML-DA's and classic DA's as the DA quality (0xC0 good)\n"
           "\n"
           "options (anywhere after the URL; --name=value works too; -- ends them):\n"
           "  --user NAME                 user-name login; the password comes from --password TEXT,\n"
           "                              else from VELA_PASSWORD, else it is asked for on the terminal\n"
           "  --proxy URL                 http://[user:password@]host[:port] (HTTP CONNECT), or for\n"
           "                              opc.tcp:// also socks4://host[:port]\n"
           "  --timeout MS                time-out of connecting and of each request (default 10000)\n"
           "  --items FILE                more item ids, one per line; blank lines and lines starting\n"
           "                              with # are skipped\n"
           "  --rate MS                   update rate of subscribe (default 1000)\n"
           "  --seconds S                 how long subscribe runs, e.g. 0.5 or 60\n"
           "  --depth N                   browse levels (default 1)\n"
           "  --flat                      browse lists the ids of every node below NODE\n"
           "  --filter MASK               browse shows only nodes matching MASK (* ? [a-z])\n"
           "opc.tcp:// servers only:\n"
           "  --mode none|sign|encrypt    message security (default none)\n"
           "  --policy NAME               None, Basic128Rsa15, Basic256, Basic256Sha256 (default with\n"
           "                              sign and encrypt), Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss\n"
           "  --cert FILE --key FILE      the client's application certificate (DER) and private key\n"
           "                              (PEM) for sign and encrypt; without them the store's own,\n"
           "                              made on first use (DIR/own/certs, DIR/own/private)\n"
           "  --allow-cleartext-password  lets the password go unencrypted where the server asks so\n"
           "  --user-cert FILE --user-key FILE\n"
           "                              X509 user login; a key's password comes from --password TEXT\n"
           "                              or VELA_PASSWORD (else, for an encrypted key, the terminal)\n"
           "  --pki DIR                   the certificate store: DIR/trusted/certs holds the servers\n"
           "                              trusted, DIR/rejected/certs those refused (default: the\n"
           "                              user's own, ~/.config/vela/pki or %APPDATA%\\Vela\\pki)\n"
           "  --accept-any-certificate    no check of the server's certificate: a quick test only\n"
           "classic DA servers only:\n"
           "  --computer NAME             the computer the server runs on (DCOM; default this one)\n"
           "https:// servers only:\n"
           "  --reject-untrusted          refuses a server certificate that this system does not trust\n"
           "                              (by default XML-DA accepts any, e.g. a self-signed one)\n"
           "\n"
           "values are printed so that write takes them back:\n"
           "  numbers       42  -7  3.141592653589793  1e+300   ('.' as the decimal point, no group\n"
           "                separators; the shortest text that reads back exactly, an exponent as\n"
           "                e+NN or e-NN where that is shorter)\n"
           "  Booleans      true  false\n"
           "  date-times    2024-01-02T03:04:05.000Z in UTC; write also takes an offset (+01:00) or\n"
           "                a date alone; \"no time\" is the empty date-time\n"
           "  byte strings  0x0102ff; write also takes base64:AQL/\n"
           "  status codes  0x80340000 BadNodeIdUnknown; write takes the number, the name or both\n"
           "  structures    Range as {low: 0, high: 100}, EUInformation and ServerStatus by their\n"
           "                fields, others as the hex of their encoded body\n"
           "  arrays        [1, 2, 3]  [\"a, b\", c]; an element is quoted when it is empty, holds\n"
           "                , [ ] \" \\ or control characters or has blanks at its ends; inside\n"
           "                quotes \\\" \\\\ \\n \\r \\t \\uXXXX; matrices print as nested arrays\n"
           "  other texts   as they are; write takes everything after the item id as typed\n"
           "\n"
           "exit codes: 0 done, 1 an item, the write or the command failed, 2 usage error (nothing\n"
           "            written), 3 no connection or the connection was lost\n";
}

}  // namespace vela::cli
