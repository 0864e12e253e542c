#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "notify/send_result.h"

namespace halvik {

// Where and how a station publishes its pages to an MQTT broker.
struct MqttSettings {
  std::string host;
  int port = 1883;
  std::string user;      // "" logs in without a user name
  std::string password;  // never shown in a log line or a failure text
  // TLS with the broker's certificate and host name verified against the
  // system's trust store plus the PEM file of the installation setting
  // CA_BUNDLE (environment HALVIK_CA_BUNDLE).
  bool tls = false;
  // The first levels of every topic; may hold "/" ("home/halvik").
  std::string topic = "halvik";
  // Retained Home Assistant discovery configs (see MqttChannel).
  bool ha_discovery = false;
};

// A tone set as Home Assistant shows it: one event entity each.
struct MqttToneSet {
  std::string name;         // the tone set's section name
  std::string description;  // the name shown for the entity ("" shows `name`)
};

// What is wrong with `settings` ("" when nothing is): the key and why, for the
// line that refuses a channel. A `topic` with a wildcard ("+", "#") or a NUL
// could not be published to; an empty host or a port outside 1..65535 cannot
// be reached; a password without a user cannot be sent.
std::string mqtt_settings_problem(const MqttSettings& settings);

// A name made fit to be one level of a topic: "+", "#" and "/" (which MQTT
// reserves) and NUL, the other control characters and bytes that are not
// UTF-8 (which a broker answers by closing the connection) each become "_".
// "" becomes "_", so that no level is empty.
std::string mqtt_topic_level(std::string_view name);

// A name made fit to be a Home Assistant object id, which allows only
// [A-Za-z0-9_-]: every other byte becomes "_". When that changed the name,
// "_" and eight hex digits of a hash of the original follow, so that two
// names that differ only in such characters keep apart, and a name keeps its
// id over every start.
std::string mqtt_object_id(std::string_view name);

// One long-lived connection of a station to an MQTT broker. It connects in
// the background and reconnects by itself (after 1 s, growing to 30 s) when
// the connection is lost; its network loop runs on a thread of its own.
//
// Topics, with `<topic>` from the settings and `<station>` the station's
// name through mqtt_topic_level():
//   <topic>/<station>/status     "online", retained, published at every
//                                connect; "offline" (retained) is the last
//                                will and is published on an orderly close
//   <topic>/<station>/page       the page event's JSON, QoS 1
//   <topic>/<station>/recording  the recording event's JSON, QoS 1
// With `ha_discovery`, at every connect, retained:
//   homeassistant/event/<station>_<tone set>/config   one event entity per
//       tone set: event type "page" from the page topic, for pages of that
//       tone set only (the page JSON's "tone_set"), unavailable while the
//       station is offline
//   homeassistant/binary_sensor/<station>_status/config   the station's
//       connectivity, from the status topic
// (object ids through mqtt_object_id()).
//
// publish_page/publish_recording may be called from any thread at once.
class MqttChannel {
 public:
  // `ack_timeout` bounds each publish: the wait for a connection and for
  // the broker's acknowledgement. Throws std::invalid_argument when
  // mqtt_settings_problem() names a problem, std::runtime_error when the CA
  // bundle of a TLS channel cannot be read.
  MqttChannel(MqttSettings settings, std::string station, std::vector<MqttToneSet> tone_sets,
              std::chrono::milliseconds ack_timeout = std::chrono::seconds(10));
  // Closes as close() does.
  ~MqttChannel();
  MqttChannel(const MqttChannel&) = delete;
  MqttChannel& operator=(const MqttChannel&) = delete;

  // Publishes `json` to the page or recording topic with QoS 1. ok = 1 only
  // once the broker acknowledged it within the time-out; otherwise ok = 0
  // and a message naming the broker and the reason (never the password). A
  // message not acknowledged may still reach the broker later (libmosquitto
  // sends it again after a reconnect), so a receiver sees a page at least
  // once, and drops a repeat by the event's id.
  SendResult publish_page(const std::string& json);
  SendResult publish_recording(const std::string& json);

  // Publishes "offline" to the status topic (waiting for its
  // acknowledgement at most the time-out), disconnects and stops the
  // network loop. Later publishes fail. Safe to call more than once.
  void close();

  // The topics in use, for the lead's wiring and the tests.
  std::string status_topic() const;
  std::string page_topic() const;
  std::string recording_topic() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvik
