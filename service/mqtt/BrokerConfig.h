#pragma once

// The MQTT face's settings, as the [mqtt] table of vostemd.toml gives them (service/Config.cpp
// reads them).

#include <string>

namespace mqtt {

struct BrokerConfig {
  bool on = true;    // false: no [mqtt], the MQTT face is off
  std::string url;   // as written
  std::string host;  // from the URL
  int port = 1883;
  bool tls = false;  // mqtts://
  std::string clientId;
  std::string username;      // empty: none
  std::string passwordFile;  // empty: none
  std::string caFile;        // empty: the system's
  std::string baseTopic = "vostem";
  std::string discoveryPrefix = "homeassistant";  // empty: discovery off
};

}  // namespace mqtt
