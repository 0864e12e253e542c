#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/smtp_test_server.h"
#include "support/temp_dir.h"

struct mosquitto;
struct mosquitto_message;

namespace halvik::test {

struct MqttBrokerOptions {
  // With a user, only that user may log in (anonymous logins are refused).
  std::string user;
  std::string password;
  // With a certificate the broker speaks TLS only.
  std::optional<Certificate> certificate;
};

// A real MQTT broker (Debian's mosquitto) on 127.0.0.1 and a free port,
// stopped when the object goes away. It keeps nothing on disk, so a restart
// forgets retained messages: what is retained afterwards was published again.
class MqttBroker {
 public:
  explicit MqttBroker(MqttBrokerOptions options = {});
  ~MqttBroker();
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  int port() const { return port_; }
  // Stops the broker (SIGTERM, then SIGKILL); its port stays free for start().
  void stop();
  // Starts it again on the same port; returns once it accepts connections.
  void start();
  // The broker's own log.
  std::string log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A message as a subscriber received it.
struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// A subscriber on the broker of `port` (libmosquitto with its own network
// thread) to `filter` ("#" for all), anonymous or as `user`.
class MqttSubscriber {
 public:
  MqttSubscriber(int port, const std::string& filter, const std::string& user = "",
                 const std::string& password = "");
  ~MqttSubscriber();
  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;

  // Waits (at most `timeout`) for a message on `topic` and returns the
  // first one not yet taken; none when it did not come.
  std::optional<MqttMessage> take(const std::string& topic,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every message received so far.
  std::vector<MqttMessage> messages() const;

 private:
  static void on_message(mosquitto*, void* self, const ::mosquitto_message* message);
  static void on_connect(mosquitto*, void* self, int rc);
  mosquitto* mosq_ = nullptr;
  std::string filter_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  bool subscribed_ = false;
  std::vector<MqttMessage> messages_;
  std::vector<bool> taken_;
};

}  // namespace halvik::test
