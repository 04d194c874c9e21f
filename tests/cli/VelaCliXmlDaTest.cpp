// The command-line client against the XML-DA test server, as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/ShellCommand.h"
#include "tests/xml/XmlDaTestServer.h"

namespace vela::cli {
namespace {

using testdouble::XmlDaTestServers;

using CliRun = testing_support::CommandRun;

// Runs vela_cli with the arguments (shell words); a command line that starts with an environment
// setting names the program itself.
CliRun RunCli(const std::string& arguments) {
    return testing_support::RunCommand(
        arguments.find('=') < arguments.find(' ') ? arguments : std::string(VELA_CLI) + " " + arguments);
}

std::string Quoted(const std::string& word) { return "'" + word + "'"; }

// What read prints for the item: the text between "ITEM = " and the quality.
std::string PrintedValue(const std::string& output, const std::string& item) {
    const std::string head = item + " = ";
    const size_t start = output.find(head);
    if (start == std::string::npos) return "(not printed)";
    const size_t end = output.find("  quality ", start);
    return output.substr(start + head.size(), end - start - head.size());
}

class VelaCliXmlDa : public ::testing::Test {
protected:
    void SetUp() override {
        url_ = XmlDaTestServers::PlainUrl();
        ASSERT_FALSE(url_.empty()) << "the XML-DA test server did not start";
    }
    CliRun Run(const std::string& arguments) const { return RunCli(url_ + " " + arguments); }

    std::string url_;
};

TEST_F(VelaCliXmlDa, StatusAndBrowse) {
    const CliRun status = Run("status");
    EXPECT_EQ(status.exit, 0) << status.output;
    EXPECT_NE(status.output.find("vendor:      Vela XML-DA test double\nversion:     1.0.0\nstate:       running\n"
                                 "started:     20"),
              std::string::npos)
        << status.output;
    EXPECT_NE(status.output.find("server time: 20"), std::string::npos) << status.output;

    const CliRun root = Run("browse");
    EXPECT_EQ(root.exit, 0);
    EXPECT_EQ(root.output, "+ Access  [Access]\n+ Big  [Big]\n+ Dynamic  [Dynamic]\n+ Plant  [Plant//]\n+ Static  [Static]\n");
    // a folder with a path and no name is browsed by the id shown for it
    EXPECT_EQ(Run("browse Plant// --depth 2").output,
              "+ Tank1  [Plant//Tank1]\n      Level  [Plant//Tank1.Level]  item\n      Temp  [Plant//Tank1.Temp]  item\n");
    EXPECT_EQ(Run("browse --flat --filter '*Tank1*'").output, "Plant//Tank1.Level\nPlant//Tank1.Temp\n");
    const CliRun missing = Run("browse No.Such.Folder");
    EXPECT_EQ(missing.exit, 1);
    EXPECT_NE(missing.output.find("error: no such node: No.Such.Folder"), std::string::npos) << missing.output;

    // every id browse shows is one read takes
    const CliRun folder = Run("browse Static");
    EXPECT_EQ(folder.exit, 0);
    EXPECT_NE(folder.output.find("  Double  [Static.Double]  item\n"), std::string::npos) << folder.output;
    std::vector<std::string> ids;
    const std::regex item(R"(\[([^\]]+)\]  item)");
    for (std::sregex_iterator i(folder.output.begin(), folder.output.end(), item), end; i != end; ++i)
        ids.push_back((*i)[1]);
    EXPECT_EQ(ids.size(), 20u) << folder.output;
    std::string arguments = "read";
    for (const std::string& id : ids) arguments += " " + id;
    const CliRun read = Run(arguments);
    EXPECT_EQ(read.exit, 0) << read.output;
    for (const std::string& id : ids) EXPECT_NE(read.output.find(id + " = "), std::string::npos) << id;
}

// One line per item, every value type of the server, in the form write takes back.
TEST_F(VelaCliXmlDa, ReadsEveryValueType) {
    const struct {
        const char* item;
        const char* printed;
    } cases[] = {
        {"Static.Short", "7"},
        {"Static.Long", "9000000000"},
        {"Static.Byte", "-5"},
        {"Static.UnsignedByte", "200"},
        {"Static.UnsignedShort", "60000"},
        {"Static.UnsignedInt", "4000000000"},
        {"Static.UnsignedLong", "18000000000000000000"},
        {"Static.Float", "1.5"},
        {"Static.Double", "3.25"},
        {"Static.Decimal", "12.3456"},
        {"Static.Boolean", "true"},
        {"Static.String", "Grüße <&> \"x\""},
        {"Static.DateTime", "2024-05-01T08:00:00.000Z"},
        {"Static.Base64Binary", "0x010203fa"},
        {"Static.ArrayOfInt", "[1, 2, 3]"},
        {"Static.ArrayOfDouble", "[1.5, -2.25]"},
        {"Static.ArrayOfString", "[a, b c]"},
        {"Static.ArrayOfBoolean", "[true, false]"},
        {"Static.ArrayOfAnyType", "[1, \"two\", 3.5]"},
        {"Access.ReadOnly", "42"},
        {"Plant//Tank1.Level", "12.5"},
    };
    std::string arguments = "read";
    for (const auto& c : cases) arguments += " " + Quoted(c.item);
    const CliRun read = Run(arguments);
    EXPECT_EQ(read.exit, 0) << read.output;
    for (const auto& c : cases) {
        const std::string line = std::string(c.item) + " = " + c.printed + "  quality 0xC0 good  time 20";
        EXPECT_NE(read.output.find(line), std::string::npos) << line << "\n" << read.output;
    }
    // a failed item is reported on its own line and fails the command, the others still print
    const CliRun failed = Run("read No.Such Static.Double Access.WriteOnly");
    EXPECT_EQ(failed.exit, 1);
    EXPECT_EQ(failed.output.find("No.Such: error 0xC0040007 OPC_E_UNKNOWNITEMID ("), 0u) << failed.output;
    EXPECT_NE(failed.output.find("\nStatic.Double = 3.25  quality 0xC0 good"), std::string::npos) << failed.output;
    EXPECT_NE(failed.output.find("\nAccess.WriteOnly: error 0xC0040408 (The item is write only"), std::string::npos)
        << failed.output;
}

TEST_F(VelaCliXmlDa, WriteThenReadBack) {
    const CliRun write = Run("write Static.Int 4711");
    EXPECT_EQ(write.exit, 0) << write.output;
    EXPECT_NE(write.output.find("Static.Int written\nStatic.Int = 4711  quality 0xC0 good"), std::string::npos)
        << write.output;
    EXPECT_EQ(PrintedValue(Run("read Static.Int").output, "Static.Int"), "4711");
    // the typed text is checked against the item's type, as the server reported it
    const CliRun refused = Run("write Static.Int 12abc");
    EXPECT_EQ(refused.exit, 2);
    EXPECT_NE(refused.output.find("vela_cli: Static.Int: '12abc' is not a whole number (Int32)"), std::string::npos)
        << refused.output;
    EXPECT_EQ(PrintedValue(Run("read Static.Int").output, "Static.Int"), "4711");
    EXPECT_EQ(Run("write Static.Int -100000").exit, 0);
}

// Typed forms of each kind of value, written and read back by a second run; each item gets its
// value back afterwards, written as read printed it.
TEST_F(VelaCliXmlDa, PrintedValuesWriteBack) {
    const struct {
        const char* item;
        const char* typed;
        const char* printed;
    } cases[] = {
        {"Static.Double", "3.141592653589793", "3.141592653589793"},
        {"Static.Double", "-1e-05", "-1e-05"},
        {"Static.Float", "0.1", "0.1"},
        {"Static.Long", "-9223372036854775808", "-9223372036854775808"},
        {"Static.UnsignedLong", "18446744073709551615", "18446744073709551615"},
        {"Static.UnsignedByte", "255", "255"},
        {"Static.Boolean", "false", "false"},
        {"Static.DateTime", "2024-01-02T04:04:05+01:00", "2024-01-02T03:04:05.000Z"},
        {"Static.Base64Binary", "base64:AQI=", "0x0102"},
        {"Static.Base64Binary", "0x00ff", "0x00ff"},
        {"Static.String", "Grüße 漢字 €", "Grüße 漢字 €"},
        {"Static.ArrayOfInt", "[4,5]", "[4, 5]"},
        {"Static.ArrayOfDouble", "[0.1, -2.5e-300]", "[0.1, -2.5e-300]"},
        {"Static.ArrayOfString", R"(["a, b", c, "", "say \"hi\""])", R"(["a, b", c, "", "say \"hi\""])"},
        {"Static.ArrayOfBoolean", "[false, true, true]", "[false, true, true]"},
        {"Static.ArrayOfAnyType", R"([7, "eight", 9.5, true])", R"([7, "eight", 9.5, true])"},
    };
    for (const auto& c : cases) {
        const std::string item = c.item;
        const std::string original = PrintedValue(Run("read " + item).output, item);
        const CliRun write = Run("write " + item + " " + Quoted(c.typed));
        EXPECT_EQ(write.exit, 0) << c.typed << "\n" << write.output;
        EXPECT_NE(write.output.find(item + " written\n"), std::string::npos) << write.output;
        EXPECT_EQ(PrintedValue(Run("read " + item).output, item), c.printed) << c.typed;
        EXPECT_EQ(Run("write " + item + " " + Quoted(original)).exit, 0) << original;
        EXPECT_EQ(PrintedValue(Run("read " + item).output, item), original) << item;
    }
}

TEST_F(VelaCliXmlDa, ExitCodesAgreeWithTheReport) {
    const struct {
        std::string arguments;
        int exit;
        const char* report;
    } cases[] = {
        {"write Static.Byte 300", 1, "Static.Byte: write failed: 0xC004000B OPC_E_RANGE (The value was out of range.)"},
        {"write Access.ReadOnly 5", 1, "Access.ReadOnly: write failed: 0xC0040409 (The value is read only"},
        {"write Access.WriteOnly 5", 0, "Access.WriteOnly written"},
        {"write No.Such 5", 1, "No.Such: write failed: 0xC0040007 OPC_E_UNKNOWNITEMID"},
        {"write Static.ArrayOfInt 5", 2, "the item holds an array of Int32: write it as [a, b, c]"},
        {"write Static.Double 1,5", 2, "'1,5' is not a number (Double)"},
        {"write Static.DateTime 2024-01-02T03:04:05", 2, "add Z for UTC or an offset"},
        {"subscribe No.Such --seconds 0.5", 1, "error: no item could be subscribed"},
        {"subscribe No.Such Static.Short --seconds 0.5", 1, "subscribed to 1 item at"},
        {"status --timeout 0", 2, "--timeout: 0 is out of range"},
        {"status --mode sign", 2, "--mode applies to opc.tcp:// servers only"},
        {"status --reject-untrusted", 2, "--reject-untrusted applies to https:// servers only"},
        {"trust", 2, "trust applies to opc.tcp:// servers only"},
    };
    for (const auto& c : cases) {
        const CliRun run = Run(c.arguments);
        EXPECT_EQ(run.exit, c.exit) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.report), std::string::npos) << c.arguments << "\n" << run.output;
    }
    // the written value stays in the server's type and range
    EXPECT_EQ(PrintedValue(Run("read Static.Byte").output, "Static.Byte"), "-5");
}

TEST_F(VelaCliXmlDa, SubscribeShowsTheChanges) {
    const CliRun run = Run("subscribe Dynamic.Counter --rate 200 --seconds 1.5");
    EXPECT_EQ(run.exit, 0) << run.output;
    EXPECT_EQ(run.output.rfind("subscribed to 1 item at 200 ms; Ctrl-C ends\n", 0), 0u) << run.output;
    std::vector<long> values;
    const std::regex change(R"(Dynamic\.Counter = (\d+)  quality 0xC0 good  time 20\S+  change (\d+))");
    for (std::sregex_iterator i(run.output.begin(), run.output.end(), change), end; i != end; ++i) {
        values.push_back(std::stol((*i)[1]));
        EXPECT_EQ(std::stol((*i)[2]), static_cast<long>(values.size())) << run.output;
    }
    EXPECT_GE(values.size(), 3u) << run.output;
    for (size_t i = 1; i < values.size(); ++i) EXPECT_GT(values[i], values[i - 1]) << run.output;
}

TEST_F(VelaCliXmlDa, HttpsWithUserAndPassword) {
    const std::string tls = XmlDaTestServers::TlsUrl();
    ASSERT_FALSE(tls.empty());
    const std::string user = " --user " + XmlDaTestServers::User();
    const CliRun status = RunCli(tls + user + " --password " + XmlDaTestServers::Password() + " status");
    EXPECT_EQ(status.exit, 0) << status.output;
    EXPECT_NE(status.output.find("state:       running"), std::string::npos) << status.output;
    // the password can stay off the command line
    const CliRun read = RunCli("VELA_PASSWORD=" + XmlDaTestServers::Password() + " " + VELA_CLI + " " + tls + user +
                               " read Plant//Tank1.Level");
    EXPECT_EQ(read.exit, 0) << read.output;
    EXPECT_NE(read.output.find("Plant//Tank1.Level = 12.5  quality 0xC0 good"), std::string::npos) << read.output;

    const CliRun wrong = RunCli(tls + user + " --password wrong status");
    EXPECT_EQ(wrong.exit, 3);
    EXPECT_NE(wrong.output.find("error: cannot connect to " + tls + ": 401"), std::string::npos) << wrong.output;
    EXPECT_NE(wrong.output.find("the server refused the login: check --user and the password"), std::string::npos)
        << wrong.output;
    // the test server's certificate is self-signed: accepted unless the user asks otherwise
    const CliRun strict = RunCli(tls + user + " --password " + XmlDaTestServers::Password() + " --reject-untrusted status");
    EXPECT_EQ(strict.exit, 3);
    EXPECT_NE(strict.output.find("certificate"), std::string::npos) << strict.output;
    EXPECT_NE(strict.output.find("the server's certificate is not trusted here; without --reject-untrusted it is "
                                 "accepted"),
              std::string::npos)
        << strict.output;
}

TEST_F(VelaCliXmlDa, ThroughAProxy) {
    const std::string proxy = XmlDaTestServers::ProxyUrl();
    ASSERT_FALSE(proxy.empty()) << "tinyproxy did not start";
    const CliRun read = Run("--proxy " + proxy + " read Static.Double");
    EXPECT_EQ(read.exit, 0) << read.output;
    EXPECT_NE(read.output.find("Static.Double = 3.25  quality 0xC0 good"), std::string::npos) << read.output;
    // the proxy is really asked: one where nothing listens fails the connect
    const CliRun none = Run("--proxy http://127.0.0.1:" + std::to_string(XmlDaTestServers::FreePort()) + " status");
    EXPECT_EQ(none.exit, 3) << none.output;
    EXPECT_NE(none.output.find("error: cannot connect to " + url_), std::string::npos) << none.output;
}

TEST(VelaCliXmlDaConnect, RefusedAndSilentServers) {
    const std::string free = std::to_string(XmlDaTestServers::FreePort());
    const CliRun refused = RunCli("http://127.0.0.1:" + free + "/xmlda status");
    EXPECT_EQ(refused.exit, 3);
    EXPECT_NE(refused.output.find("error: cannot connect to http://127.0.0.1:" + free + "/xmlda: "), std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find("is the server running, and are host and port right?"), std::string::npos)
        << refused.output;
    // --timeout bounds a server that takes the request and does not answer
    const std::string url = XmlDaTestServers::PlainUrl();
    ASSERT_FALSE(url.empty());
    const CliRun slow = RunCli(XmlDaTestServers::WithPath(url, "/slow/5000") + " --timeout 300 status");
    EXPECT_EQ(slow.exit, 3) << slow.output;
    EXPECT_NE(slow.output.find("no answer in time: is it an OPC XML-DA server, is --timeout long enough?"),
              std::string::npos)
        << slow.output;
}

// A server that goes away under a subscription ends it with the connection's exit code.
TEST(VelaCliXmlDaConnect, ALostServerEndsTheSubscription) {
    testing_support::ChildProcess server;
    std::string line;
    int port = 0;
    ASSERT_TRUE(server.Start({"python3", std::string(VELA_SOURCE_DIR) + "/tools/xmlda-test-server/xmlda_test_server.py",
                              "--port", "0"}));
    ASSERT_TRUE(server.WaitForLine("READY ", &line, 60));
    ASSERT_EQ(std::sscanf(line.c_str(), "READY %d", &port), 1);
    FILE* cli = popen((std::string(VELA_CLI) + " http://127.0.0.1:" + std::to_string(port) +
                       "/xmlda subscribe Dynamic.Counter --rate 100 --seconds 60 2>&1")
                          .c_str(),
                      "r");
    ASSERT_NE(cli, nullptr);
    std::string output;
    std::array<char, 512> buffer;
    while (output.find("change 2") == std::string::npos && fgets(buffer.data(), buffer.size(), cli))
        output += buffer.data();
    server.Stop(SIGKILL);
    while (fgets(buffer.data(), buffer.size(), cli)) output += buffer.data();
    const int status = pclose(cli);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 3) << output;
    EXPECT_NE(output.find("error: connection lost: the server no longer answers the subscription"), std::string::npos)
        << output;
}

}  // namespace
}  // namespace vela::cli
