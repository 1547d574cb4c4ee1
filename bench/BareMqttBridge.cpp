// The baseline for vostemd: a libmosquitto program that does nothing but take each message
// on one topic (MQTT 5, QoS 2, as the bridge subscribes) and put its two bytes on a line with the
// bare termios cycle. Same broker, same client library, none of the checks, state or order.
//   bare-mqtt-bridge PORT TOPIC DEVICE

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BareMinimum.h"

namespace {
std::string device;
volatile sig_atomic_t stop = 0;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bare-mqtt-bridge PORT TOPIC DEVICE\n");
    return 2;
  }
  device = argv[3];
  const std::string topic = argv[2];
  signal(SIGTERM, [](int) { stop = 1; });
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new("bare-mqtt-bridge", true, nullptr);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(m, MOSQ_OPT_RECEIVE_MAXIMUM, 65535);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);  // as the bridge
  mosquitto_message_v5_callback_set(
      m, [](mosquitto*, void*, const mosquitto_message* msg, const mosquitto_property*) {
        if (msg->payloadlen == 2) {
          bench::BareMinimumPress(device.c_str(), static_cast<const char*>(msg->payload));
        }
      });
  mosquitto_connect_v5_callback_set(
      m, [](mosquitto* mosq, void* obj, int, int, const mosquitto_property*) {
        mosquitto_subscribe_v5(mosq, nullptr, static_cast<const char*>(obj), 2, 0, nullptr);
      });
  mosquitto_user_data_set(m, const_cast<char*>(topic.c_str()));
  if (mosquitto_connect(m, "127.0.0.1", std::atoi(argv[1]), 30) != MOSQ_ERR_SUCCESS) return 1;
  while (!stop) mosquitto_loop(m, 100, 1);
  mosquitto_destroy(m);
  return 0;
}
