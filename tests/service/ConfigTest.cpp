#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/Config.h"

namespace {

using bridge::ConfigError;
using bridge::LoadConfig;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vostem-bridge-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Write(const std::string& text, const std::string& name = "bridge.toml") {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // The error LoadConfig raises, or "" when it accepts the file.
  std::string ErrorOf(const std::string& text) {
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

constexpr char kBoard[] = "[[board]]\nname = \"greenhouse\"\nport = 3\naddress = 12\n";

TEST_F(ConfigFile, TheExampleOfTheManualReadsWithItsDefaults) {
  const std::string path =
      Write("[mqtt]\nurl = \"mqtt://127.0.0.1\"\n\n" + std::string(kBoard) +
            "outputs = [\"pump\", \"fan\", \"lamp\", \"heater\"]\n"
            "[[board]]\nname = \"door-2\"\nport = \"$04\"\naddress = \"$0C\"\nrestore = true\n");
  const bridge::Config config = LoadConfig(path);
  EXPECT_EQ(config.broker.host, "127.0.0.1");
  EXPECT_EQ(config.broker.port, 1883);
  EXPECT_FALSE(config.broker.tls);
  EXPECT_EQ(config.broker.baseTopic, "vostem");
  EXPECT_EQ(config.broker.discoveryPrefix, "homeassistant");
  EXPECT_EQ(config.broker.clientId, bridge::DefaultClientId());
  EXPECT_EQ(config.broker.clientId.rfind("vostem", 0), 0u);
  ASSERT_EQ(config.boards.size(), 2u);
  EXPECT_EQ(config.boards[0].outputs[3], "heater");
  EXPECT_FALSE(config.boards[0].restore);
  EXPECT_EQ(config.boards[1].port, 4);
  EXPECT_EQ(config.boards[1].address, 12);
  EXPECT_EQ(config.boards[1].outputs[0], "Output 1");
  EXPECT_TRUE(config.boards[1].restore);
}

TEST_F(ConfigFile, TlsUrlsAndIpv6) {
  const bridge::Config tls =
      LoadConfig(Write("[mqtt]\nurl = \"mqtts://broker.example:8884\"\nca_file = \"/ca.pem\"\n"
                       "discovery_prefix = \"\"\nclient_id = \"lab_1\"\n" +
                       std::string(kBoard)));
  EXPECT_TRUE(tls.broker.tls);
  EXPECT_EQ(tls.broker.host, "broker.example");
  EXPECT_EQ(tls.broker.port, 8884);
  EXPECT_EQ(tls.broker.caFile, "/ca.pem");
  EXPECT_EQ(tls.broker.discoveryPrefix, "");
  EXPECT_EQ(tls.broker.clientId, "lab_1");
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
#define BOARD "[[board]]\nname = \"a\"\nport = 1\naddress = 0\n"

INSTANTIATE_TEST_SUITE_P(
    Table, BadConfigs,
    ::testing::Values(
        BadConfig{MQTT "colour = \"red\"\n" BOARD, 3, "unknown key \"colour\" in [mqtt]"},
        BadConfig{MQTT BOARD "adress = 3\n", 7, "unknown key \"adress\" in [[board]]"},
        BadConfig{MQTT BOARD "[extra]\n", 7, "unknown key \"extra\""},
        BadConfig{MQTT "url = \"x\"\n" BOARD, 3, "cannot redefine"},
        BadConfig{"[mqtt]\nurl = \"http://h\"\n" BOARD, 2, "mqtt:// or mqtts://"},
        BadConfig{"[mqtt]\nurl = \"mqtt://u:p@h\"\n" BOARD, 2, "password_file"},
        BadConfig{"[mqtt]\nurl = \"mqtt://h:0\"\n" BOARD, 2, "1 to 65535"},
        BadConfig{"[mqtt]\nurl = \"mqtt://h:99999\"\n" BOARD, 2, "1 to 65535"},
        BadConfig{"[mqtt]\nurl = \"mqtt://:1883\"\n" BOARD, 2, "names no host"},
        BadConfig{"[mqtt]\n" BOARD, 1, "no url"}, BadConfig{MQTT, 0, "no [[board]]"},
        BadConfig{BOARD, 0, "no [mqtt]"},
        BadConfig{MQTT "ca_file = \"/ca\"\n" BOARD, 3, "mqtts://"},
        BadConfig{MQTT "base_topic = \"a/+/b\"\n" BOARD, 3, "base_topic"},
        BadConfig{MQTT "base_topic = \"/a\"\n" BOARD, 3, "base_topic"},
        BadConfig{MQTT "base_topic = \"\"\n" BOARD, 3, "base_topic"},
        BadConfig{MQTT "discovery_prefix = \"ha/#\"\n" BOARD, 3, "discovery_prefix"},
        BadConfig{MQTT "client_id = \"lab/1\"\n" BOARD, 3, "client_id"},
        BadConfig{MQTT "password_file = \"/p\"\n" BOARD, 3, "username"},
        BadConfig{MQTT "[[board]]\nname = \"a/b\"\nport = 1\naddress = 0\n", 4, "board name"},
        BadConfig{MQTT "[[board]]\nname = \"a+\"\nport = 1\naddress = 0\n", 4, "board name"},
        BadConfig{MQTT "[[board]]\nname = \"bridge\"\nport = 1\naddress = 0\n", 4, "taken"},
        BadConfig{MQTT "[[board]]\nname = \"a\"\nport = 0\naddress = 0\n", 5, "1 to 255"},
        BadConfig{MQTT "[[board]]\nname = \"a\"\nport = 256\naddress = 0\n", 5, "1 to 255"},
        BadConfig{MQTT "[[board]]\nname = \"a\"\nport = \"x1\"\naddress = 0\n", 5, "not a number"},
        BadConfig{MQTT "[[board]]\nname = \"a\"\nport = 1.5\naddress = 0\n", 5, "a number"},
        BadConfig{MQTT "[[board]]\nname = \"a\"\nport = 1\naddress = 256\n", 6, "0 to 255"},
        BadConfig{MQTT "[[board]]\nname = \"a\"\nport = 1\naddress = -1\n", 6, "0 to 255"},
        BadConfig{MQTT "[[board]]\nname = \"a\"\naddress = 1\n", 3, "no port"},
        BadConfig{MQTT BOARD "outputs = [\"a\", \"b\"]\n", 7, "four names"},
        BadConfig{MQTT BOARD "restore = \"yes\"\n", 7, "true or false"},
        BadConfig{MQTT BOARD BOARD, 7, "second board"},
        BadConfig{MQTT BOARD "[[board]]\nname = \"b\"\nport = \"$01\"\naddress = 0\n", 7,
                  "same port and address"}));

TEST_F(ConfigFile, AMissingFileSaysSo) {
  try {
    LoadConfig(folder_ + "/none.toml");
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("none.toml: cannot read"), std::string::npos) << e.what();
  }
}

TEST_F(ConfigFile, APasswordFileOthersMayReadIsRefusedAndAPrivateOneRead) {
  const std::string secret = Write("s3cret\nsecond line\n", "secret");
  const bridge::Config config = LoadConfig(Write(MQTT "username = \"vostem\"\npassword_file = \"" +
                                                 secret + "\"\n" + std::string(BOARD)));
  for (mode_t mode : {0644, 0640, 0604, 0660, 0620}) {
    ASSERT_EQ(chmod(secret.c_str(), mode), 0);
    try {
      bridge::ReadPassword(config);
      FAIL() << std::oct << mode;
    } catch (const ConfigError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("chmod 600"), std::string::npos) << message;
      EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    }
  }
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  EXPECT_EQ(bridge::ReadPassword(config), "s3cret");
  ASSERT_EQ(chmod(secret.c_str(), 0400), 0);
  EXPECT_EQ(bridge::ReadPassword(config), "s3cret");
}

}  // namespace
