/*
 * Writes small TOML files into a temporary folder and checks what the service's configuration
 * loader makes of them. Accepted texts are compared field by field with the defaults and parsed
 * values; refused ones must raise ConfigError with the file, the line and a telling phrase. The
 * fixture owns the folder, and the table of bad texts runs through the same fixture, so each case
 * starts with a folder of its own. Boards come from a second file read through the registry, and
 * the password from a third whose permission bits decide whether it is read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "registry/Registry.h"
#include "service/Config.h"

namespace {

using service::ConfigError;
using service::LoadConfig;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array rather than a pointer
    // to a literal.
    char tmpl[] = "/tmp/vostem-bridge-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // A second call with the same name replaces the earlier text. Pass another name when two files
  // must exist side by side, as the registry and password tests do.
  std::string Write(const std::string& text, const std::string& name = "bridge.toml") {
    const std::string path = folder_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is handed to a loader.
    std::ofstream(path) << text;
    return path;
  }
  // The error LoadConfig raises, or "" when it accepts the file.
  std::string ErrorOf(const std::string& text) {
    // Only ConfigError is turned into text; another exception type escapes and fails the test.
    const std::string path = Write(text);
    try {
      LoadConfig(path);
      return "";
    } catch (const ConfigError& e) {
      return e.what();
    }
  }

  std::string folder_;
};

constexpr char kBoard[] = "[boards]\n";

TEST_F(ConfigFile, TheExampleOfTheManualReadsWithItsDefaultsAndTheRegistrysBoards) {
  const std::string path = Write("[mqtt]\nurl = \"mqtt://127.0.0.1\"\n\n" + std::string(kBoard));
  const service::Config config = LoadConfig(path);
  EXPECT_EQ(config.broker.host, "127.0.0.1");
  EXPECT_EQ(config.broker.port, 1883);
  EXPECT_FALSE(config.broker.tls);
  EXPECT_EQ(config.broker.baseTopic, "vostem");
  EXPECT_EQ(config.broker.discoveryPrefix, "homeassistant");
  EXPECT_EQ(config.broker.clientId, service::DefaultClientId());
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(config.broker.clientId.rfind("vostem", 0), 0u);
  EXPECT_TRUE(config.boards.empty());

  const std::string boards = Write(
      "[[board]]\nid = \"greenhouse\"\nlabel = \"Greenhouse\"\nport = 3\naddress = 12\n"
      "outputs = [\"pump\", \"fan\", { id = \"lamp\", label = \"Grow lamp\" }]\n"
      "[[board]]\nid = \"door-2\"\nport = \"/dev/ttyUSB0\"\naddress = \"$0C\"\n",
      "boards.toml");
  const std::vector<registry::Board> list = service::BoardsOf(registry::LoadRegistry(boards));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "greenhouse");
  EXPECT_EQ(list[0].label, "Greenhouse");
  EXPECT_EQ(list[0].outputs[2].label, "Grow lamp");
  // The file names three outputs; the fourth gets a label made from its number, counted from 1.
  EXPECT_EQ(list[0].outputs[3].label, "Output 4");
  // The result points into the board's own outputs, hence the comparison of addresses. An unknown
  // id gives nullptr.
  EXPECT_EQ(list[0].FindOutput("lamp"), &list[0].outputs[2]);
  EXPECT_EQ(list[0].FindOutput("heater"), nullptr);
  EXPECT_EQ(list[1].device, "/dev/ttyUSB0");
  // A string with a dollar sign is read as hexadecimal: $0C is 12, the same address the first
  // board writes as a plain number.
  EXPECT_EQ(list[1].address, 12);
}

TEST_F(ConfigFile, TlsUrlsAndIpv6) {
  const service::Config tls =
      LoadConfig(Write("[mqtt]\nurl = \"mqtts://broker.example:8884\"\nca_file = \"/ca.pem\"\n"
                       "discovery_prefix = \"\"\nclient_id = \"lab_1\"\n" +
                       std::string(kBoard)));
  EXPECT_TRUE(tls.broker.tls);
  EXPECT_EQ(tls.broker.host, "broker.example");
  EXPECT_EQ(tls.broker.port, 8884);
  EXPECT_EQ(tls.broker.caFile, "/ca.pem");
  // An empty discovery prefix is accepted and kept, not replaced by the default, whereas an empty
  // base_topic is refused in the table below.
  EXPECT_EQ(tls.broker.discoveryPrefix, "");
  EXPECT_EQ(tls.broker.clientId, "lab_1");
  // The brackets keep the colons of the IPv6 address apart from a port, so with none given the TLS
  // default applies.
  EXPECT_EQ(
      LoadConfig(Write("[mqtt]\nurl = \"mqtts://[::1]\"\n" + std::string(kBoard))).broker.port,
      8883);
}

struct BadConfig {
  const char* text;
  int line;              // the line the message must name; 0 for none
  const char* contains;  // a part of the message
};

class BadConfigs : public ConfigFile, public ::testing::WithParamInterface<BadConfig> {};

TEST_P(BadConfigs, AreRefusedWithTheirLine) {
  const BadConfig& c = GetParam();
  const std::string error = ErrorOf(c.text);
  ASSERT_FALSE(error.empty()) << c.text;
  const std::string where =
      folder_ + "/bridge.toml" + (c.line ? ":" + std::to_string(c.line) + ": " : ": ");
  EXPECT_EQ(error.rfind(where, 0), 0u) << error;
  EXPECT_NE(error.find(c.contains), std::string::npos) << error;
}

#define MQTT "[mqtt]\nurl = \"mqtt://127.0.0.1:1883\"\n"
#define BOARD "[boards]\n"

INSTANTIATE_TEST_SUITE_P(
    Table, BadConfigs,
    ::testing::Values(BadConfig{MQTT "colour = \"red\"\n" BOARD, 3,
                                "unknown key \"colour\" in [mqtt]"},
                      BadConfig{MQTT BOARD "restor = 3\n", 4, "unknown key \"restor\" in [boards]"},
                      BadConfig{MQTT BOARD "[extra]\n", 4, "unknown key \"extra\""},
                      BadConfig{MQTT "url = \"x\"\n" BOARD, 3, "cannot redefine"},
                      BadConfig{"[mqtt]\nurl = \"http://h\"\n" BOARD, 2, "mqtt:// or mqtts://"},
                      BadConfig{"[mqtt]\nurl = \"mqtt://u:p@h\"\n" BOARD, 2, "password_file"},
                      BadConfig{"[mqtt]\nurl = \"mqtt://h:0\"\n" BOARD, 2, "1 to 65535"},
                      BadConfig{"[mqtt]\nurl = \"mqtt://h:99999\"\n" BOARD, 2, "1 to 65535"},
                      BadConfig{"[mqtt]\nurl = \"mqtt://:1883\"\n" BOARD, 2, "names no host"},
                      BadConfig{"[mqtt]\n" BOARD, 1, "no url"}, BadConfig{BOARD, 0, "no [mqtt]"},
                      // The web face's table, read with the rest.
                      BadConfig{"[http]\nlisten = \"localhost\"\n", 2, "ADDRESS:PORT"},
                      BadConfig{MQTT "[http]\ncolour = 1\n", 4, "unknown key \"colour\" in [http]"},
                      BadConfig{"http = 1\n", 1, "[http] table"},
                      BadConfig{MQTT "ca_file = \"/ca\"\n" BOARD, 3, "mqtts://"},
                      BadConfig{MQTT "base_topic = \"a/+/b\"\n" BOARD, 3, "base_topic"},
                      BadConfig{MQTT "base_topic = \"/a\"\n" BOARD, 3, "base_topic"},
                      BadConfig{MQTT "base_topic = \"\"\n" BOARD, 3, "base_topic"},
                      BadConfig{MQTT "discovery_prefix = \"ha/#\"\n" BOARD, 3, "discovery_prefix"},
                      BadConfig{MQTT "client_id = \"lab/1\"\n" BOARD, 3, "client_id"},
                      BadConfig{MQTT "password_file = \"/p\"\n" BOARD, 3, "username"},
                      // What a board gets at start is the registry's now.
                      BadConfig{MQTT "[boards]\nrestore = [\"a\"]\n", 4,
                                "write start = \"restore\" in each of these boards' [[board]]"},
                      // The old file's own list of boards: refused with where they go now.
                      BadConfig{MQTT "[[board]]\nname = \"a\"\nport = 1\naddress = 0\n", 3,
                                "move each [[board]] to the registry of boards, boards.toml"}));

TEST_F(ConfigFile, EitherFaceAloneIsAConfiguration) {
  const service::Config web = LoadConfig(Write("[http]\n"));
  EXPECT_FALSE(web.broker.on);
  // Fatal, since the lines below dereference the optional.
  ASSERT_TRUE(web.http);
  ASSERT_EQ(web.http->listen.size(), 1u);
  EXPECT_EQ(web.http->listen[0].Text(), "127.0.0.1:8080");
  const service::Config mqtt = LoadConfig(Write(MQTT));
  EXPECT_TRUE(mqtt.broker.on);
  EXPECT_FALSE(mqtt.http);
}

TEST_F(ConfigFile, AMissingFileSaysSo) {
  try {
    LoadConfig(folder_ + "/none.toml");
    // Reached only when LoadConfig returns without throwing.
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("none.toml: cannot read"), std::string::npos) << e.what();
  }
}

TEST_F(ConfigFile, APasswordFileOthersMayReadIsRefusedAndAPrivateOneRead) {
  // Two lines, to show that only the first becomes the password, without its newline.
  const std::string secret = Write("s3cret\nsecond line\n", "secret");
  const service::Config config = LoadConfig(Write(MQTT "username = \"vostem\"\npassword_file = \"" +
                                                  secret + "\"\n" + std::string(BOARD)));
  // Any group or other permission is enough for refusal: 0604 opens the file to others alone, and
  // 0620 gives the group only writing. The one loaded config serves all modes, as ReadPassword
  // looks at the file at each call.
  for (mode_t mode : {0644, 0640, 0604, 0660, 0620}) {
    ASSERT_EQ(chmod(secret.c_str(), mode), 0);
    try {
      service::ReadPassword(config);
      FAIL() << std::oct << mode;
    } catch (const ConfigError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("chmod 600"), std::string::npos) << message;
      // The message may end up in a log, so it must not quote the password.
      EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    }
  }
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  EXPECT_EQ(service::ReadPassword(config), "s3cret");
  ASSERT_EQ(chmod(secret.c_str(), 0400), 0);
  EXPECT_EQ(service::ReadPassword(config), "s3cret");
}

}  // namespace
