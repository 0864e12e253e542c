#include "notify/mqtt_channel.h"

#include <mosquitto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/installation.h"
#include "base/logger.h"

namespace halvik {

namespace {

// The length of the UTF-8 sequence that starts `text` at `at`, or 0 when
// the bytes there are not one (a stray continuation byte, an overlong form,
// a surrogate, a cut sequence).
size_t utf8_sequence(std::string_view text, size_t at, uint32_t& code) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length;
  uint32_t min;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool is_control(uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

// FNV-1a, 32 bits: short, and the same on every machine and every start.
uint32_t name_hash(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

std::string mosquitto_reason(int rc) {
  return rc == MOSQ_ERR_SUCCESS ? std::string() : std::string(mosquitto_strerror(rc));
}

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

std::string mqtt_settings_problem(const MqttSettings& settings) {
  if (settings.host.empty()) return "host: missing";
  if (settings.port < 1 || settings.port > 65535) return "port: not a port number";
  // MQTT 3.1.1 sends a password only after a user name.
  if (settings.user.empty() && !settings.password.empty()) return "password: given without a user";
  const std::string_view topic = settings.topic;
  if (topic.empty()) return "topic: empty";
  if (topic.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos)
    return "topic: holds \"+\", \"#\" or a NUL, which MQTT reserves";
  // Brokers keep topics starting with "$" for themselves ($SYS) and refuse them.
  if (topic.front() == '$') return "topic: starts with \"$\", which brokers keep for themselves";
  for (size_t at = 0; at < topic.size();) {
    uint32_t code = 0;
    const size_t length = utf8_sequence(topic, at, code);
    if (length == 0 || is_control(code))
      return "topic: holds control characters or bytes that are not UTF-8";
    at += length;
  }
  return "";
}

std::string mqtt_topic_level(std::string_view name) {
  std::string level;
  for (size_t at = 0; at < name.size();) {
    uint32_t code = 0;
    const size_t length = utf8_sequence(name, at, code);
    if (length == 0) {
      level += '_';
      ++at;
      continue;
    }
    if (is_control(code) || code == '+' || code == '#' || code == '/')
      level += '_';
    else
      level.append(name.substr(at, length));
    at += length;
  }
  return level.empty() ? "_" : level;
}

std::string mqtt_object_id(std::string_view name) {
  std::string id;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    id += allowed ? c : '_';
  }
  if (id != name || id.empty()) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%08x", name_hash(name));
    id += suffix;
  }
  return id;
}

struct MqttChannel::Impl {
  MqttSettings settings;
  std::string station;  // as a topic level
  std::string station_id;
  std::vector<MqttToneSet> tone_sets;
  std::chrono::milliseconds timeout;
  std::string broker;  // "host:port", the name in every line and failure
  mosquitto* mosq = nullptr;
  std::thread loop;

  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  bool session = false;  // connected since the last connect attempt; kept past the disconnect
  bool stopping = false;
  bool closing = false;  // close() has begun
  bool closed = false;   // publishes are refused
  std::chrono::steady_clock::time_point stop_deadline;
  int publishing = 0;       // publishes under way; close() waits for them
  std::string reason;       // why there is no connection now
  std::string refused;      // the broker's answer to the last refused login
  std::string logged;       // the last reason logged, so a dead broker gives one line
  std::string library_log;  // the library's last error line (the TLS failure)
  std::set<int> acked;      // messages acknowledged and not yet taken by their publisher
  std::set<int> unwaited;   // messages nobody waits for (status, discovery, timed out)

  std::string topic(const char* leaf) const { return settings.topic + "/" + station + "/" + leaf; }

  // The retained messages of every connect: the status, then the discovery
  // configs. Runs on the loop thread, so no acknowledgement of them can be
  // taken before they are marked unwaited.
  void announce() {
    std::vector<std::pair<std::string, std::string>> messages = {{topic("status"), "online"}};
    if (settings.ha_discovery)
      messages.insert(messages.end(), discovery().begin(), discovery().end());
    std::vector<int> mids;
    for (const auto& [name, payload] : messages) {
      int mid = 0;
      if (mosquitto_publish(mosq, &mid, name.c_str(), static_cast<int>(payload.size()),
                            payload.data(), 1, true) == MOSQ_ERR_SUCCESS)
        mids.push_back(mid);
    }
    std::lock_guard lock(mutex);
    unwaited.insert(mids.begin(), mids.end());
  }

  const std::vector<std::pair<std::string, std::string>>& discovery() {
    if (!discovery_configs.empty()) return discovery_configs;
    const nlohmann::json device = {{"identifiers", {"halvik_" + station_id}},
                                   {"name", "Halvik " + station},
                                   {"manufacturer", "Halvik"}};
    nlohmann::json status = {{"name", "Connectivity"},
                             {"unique_id", "halvik_" + station_id + "_status"},
                             {"state_topic", topic("status")},
                             {"payload_on", "online"},
                             {"payload_off", "offline"},
                             {"device_class", "connectivity"},
                             {"device", device}};
    discovery_configs.emplace_back("homeassistant/binary_sensor/" + station_id + "_status/config",
                                   status.dump());
    for (const auto& set : tone_sets) {
      const std::string id = station_id + "_" + mqtt_object_id(set.name);
      // Every tone set's pages come on the one page topic: the template
      // passes on the pages of this tone set (the name compared as a JSON
      // string, which the template language reads alike) and renders
      // nothing for the others, which Home Assistant ignores.
      const std::string value_template =
          "{% if value_json.tone_set == " + nlohmann::json(set.name).dump() +
          " %}{{ dict(value_json, event_type='page') | tojson }}{% endif %}";
      nlohmann::json config = {{"name", set.description.empty() ? set.name : set.description},
                               {"unique_id", "halvik_" + id},
                               {"state_topic", topic("page")},
                               {"event_types", {"page"}},
                               {"value_template", value_template},
                               {"availability_topic", topic("status")},
                               {"payload_available", "online"},
                               {"payload_not_available", "offline"},
                               {"device", device}};
      discovery_configs.emplace_back("homeassistant/event/" + id + "/config", config.dump());
    }
    return discovery_configs;
  }
  std::vector<std::pair<std::string, std::string>> discovery_configs;

  // No connection now, for `why`: kept for the failures, logged when new.
  void lost(const std::string& why) {
    std::string line;
    {
      std::lock_guard lock(mutex);
      connected = false;
      session = false;
      reason = why;
      if (!library_log.empty()) reason += " (" + library_log + ")";
      library_log.clear();
      if (reason != logged && !stopping) line = "MQTT broker " + broker + ": " + reason;
      logged = reason;
    }
    changed.notify_all();
    if (!line.empty()) print(line);
  }

  // The network loop: one connection, tried again after 1 s, then after
  // twice the last wait up to 30 s. Run on a thread of its own rather than
  // mosquitto_loop_start, whose loop ends for good at a failed name look-up
  // or TLS handshake: a station must find its broker again after either.
  void run() {
    bool started = false, need_connect = true;
    int delay_s = 0;
    for (;;) {
      if (need_connect) {
        {
          std::unique_lock lock(mutex);
          changed.wait_for(lock, std::chrono::seconds(delay_s), [&] { return stopping; });
          if (stopping) return;
        }
        delay_s = std::clamp(delay_s * 2, 1, 30);
        const int rc =
            started ? mosquitto_reconnect_async(mosq)
                    : mosquitto_connect_async(mosq, settings.host.c_str(), settings.port, 30);
        started = true;
        if (rc != MOSQ_ERR_SUCCESS) {
          lost("cannot connect: " + mosquitto_reason(rc));
          continue;
        }
        need_connect = false;
      }
      const int rc = mosquitto_loop(mosq, 200, 1);
      const std::string failed = mosquitto_reason(rc);  // now, while errno holds
      bool was_connected;
      {
        std::lock_guard lock(mutex);
        was_connected = session;
        if (connected) delay_s = 0;
        // Stopping: ends once the disconnect went out, or after 2 s of a
        // broker that takes nothing any more.
        if (stopping && (rc != MOSQ_ERR_SUCCESS || !connected ||
                         std::chrono::steady_clock::now() > stop_deadline))
          return;
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        std::string why = refused.empty()
                              ? (was_connected ? "connection lost: " : "cannot connect: ") + failed
                              : refused;
        refused.clear();
        lost(why);
        need_connect = true;
      }
    }
  }

  static Impl& of(void* self) { return *static_cast<Impl*>(self); }

  static void on_connect(mosquitto*, void* self, int rc) {
    Impl& impl = of(self);
    if (rc != 0) {
      impl.refused = std::string("the broker refused the login: ") + mosquitto_connack_string(rc);
      return;
    }
    bool again;
    {
      std::lock_guard lock(impl.mutex);
      impl.connected = true;
      impl.session = true;
      impl.reason.clear();
      again = !impl.logged.empty();
      impl.logged.clear();
    }
    if (again) print("MQTT broker " + impl.broker + ": connected again");
    impl.announce();
    impl.changed.notify_all();
  }

  static void on_disconnect(mosquitto*, void* self, int) {
    Impl& impl = of(self);
    {
      std::lock_guard lock(impl.mutex);
      impl.connected = false;
    }
    impl.changed.notify_all();
  }

  static void on_publish(mosquitto*, void* self, int mid) {
    Impl& impl = of(self);
    {
      std::lock_guard lock(impl.mutex);
      if (impl.unwaited.erase(mid) == 0) impl.acked.insert(mid);
    }
    impl.changed.notify_all();
  }

  static void on_log(mosquitto*, void* self, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || !text) return;
    Impl& impl = of(self);
    std::lock_guard lock(impl.mutex);
    impl.library_log = text;
  }

  SendResult failure(const std::string& what) const {
    return {0, "MQTT broker " + broker + ": " + what};
  }

  SendResult publish(const std::string& name, const std::string& payload, bool retain,
                     const char* what) {
    std::unique_lock lock(mutex);
    if (closed) return failure("the channel is closed");
    ++publishing;
    lock.unlock();
    SendResult result = publish_once(name, payload, retain, what);
    lock.lock();
    --publishing;
    lock.unlock();
    changed.notify_all();
    return result;
  }

  SendResult publish_once(const std::string& name, const std::string& payload, bool retain,
                          const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex);
    if (!changed.wait_until(lock, deadline, [&] { return connected || stopping; }) || stopping)
      return failure("not connected" + (reason.empty() ? "" : ": " + reason));
    lock.unlock();
    int mid = 0;
    const int rc = mosquitto_publish(mosq, &mid, name.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), 1, retain);
    if (rc != MOSQ_ERR_SUCCESS)
      return failure("cannot publish the " + std::string(what) + ": " + mosquitto_reason(rc));
    lock.lock();
    changed.wait_until(lock, deadline, [&] { return acked.count(mid) > 0 || stopping; });
    if (acked.erase(mid) > 0) return {1, "published the " + std::string(what) + " to " + name};
    unwaited.insert(mid);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return failure("the " + std::string(what) + " was not acknowledged within " +
                   std::to_string(seconds) + " s" +
                   (connected || reason.empty() ? "" : " (" + reason + ")"));
  }
};

MqttChannel::MqttChannel(MqttSettings settings, std::string station,
                         std::vector<MqttToneSet> tone_sets, std::chrono::milliseconds ack_timeout)
    : impl_(std::make_unique<Impl>()) {
  if (const std::string problem = mqtt_settings_problem(settings); !problem.empty())
    throw std::invalid_argument("MQTT settings: " + problem);
  init_library();
  Impl& impl = *impl_;
  impl.settings = std::move(settings);
  impl.station = mqtt_topic_level(station);
  impl.station_id = mqtt_object_id(station);
  impl.tone_sets = std::move(tone_sets);
  impl.timeout = ack_timeout;
  impl.broker = impl.settings.host + ":" + std::to_string(impl.settings.port);

  // A client id of the library's own making: two stations of one name must
  // not push each other off the broker.
  impl.mosq = mosquitto_new(nullptr, true, &impl);
  if (!impl.mosq) throw std::runtime_error("MQTT: cannot set up a client");
  mosquitto_threaded_set(impl.mosq, true);
  mosquitto_connect_callback_set(impl.mosq, Impl::on_connect);
  mosquitto_disconnect_callback_set(impl.mosq, Impl::on_disconnect);
  mosquitto_publish_callback_set(impl.mosq, Impl::on_publish);
  mosquitto_log_callback_set(impl.mosq, Impl::on_log);
  const auto& s = impl.settings;
  if (!s.user.empty())
    mosquitto_username_pw_set(impl.mosq, s.user.c_str(),
                              s.password.empty() ? nullptr : s.password.c_str());
  const std::string status = impl.topic("status");
  mosquitto_will_set(impl.mosq, status.c_str(), 7, "offline", 1, true);
  if (s.tls) {
    // The system's store, as OpenSSL finds it, plus the bundle. The store's
    // directory is named as well as the option that loads it: without a
    // file or directory of its own the library refuses every reconnect.
    mosquitto_int_option(impl.mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    const std::string bundle = installation_setting("CA_BUNDLE");
    {
      const int rc = mosquitto_tls_set(impl.mosq, bundle.empty() ? nullptr : bundle.c_str(),
                                       X509_get_default_cert_dir(), nullptr, nullptr, nullptr);
      if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(impl.mosq);
        throw std::runtime_error("MQTT: cannot read the CA bundle " + bundle + ": " +
                                 mosquitto_reason(rc));
      }
    }
  }
  impl.loop = std::thread([&impl] { impl.run(); });
}

MqttChannel::~MqttChannel() {
  close();
}

void MqttChannel::close() {
  Impl& impl = *impl_;
  bool online;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.closing) return;
    impl.closing = true;
    online = impl.connected;
  }
  // Said before leaving, as the will would say it; the broker drops the
  // will at an orderly disconnect.
  if (online) impl.publish(status_topic(), "offline", true, "status");
  {
    std::lock_guard lock(impl.mutex);
    impl.closed = true;
    impl.stopping = true;
    impl.stop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  }
  impl.changed.notify_all();
  mosquitto_disconnect(impl.mosq);
  if (impl.loop.joinable()) impl.loop.join();
  {
    // Publishers waiting saw `stopping` and are on their way out.
    std::unique_lock lock(impl.mutex);
    impl.changed.wait(lock, [&] { return impl.publishing == 0; });
  }
  mosquitto_destroy(impl.mosq);
  impl.mosq = nullptr;
}

SendResult MqttChannel::publish_page(const std::string& json) {
  return impl_->publish(page_topic(), json, false, "page");
}

SendResult MqttChannel::publish_recording(const std::string& json) {
  return impl_->publish(recording_topic(), json, false, "recording");
}

std::string MqttChannel::status_topic() const {
  return impl_->topic("status");
}
std::string MqttChannel::page_topic() const {
  return impl_->topic("page");
}
std::string MqttChannel::recording_topic() const {
  return impl_->topic("recording");
}

}  // namespace halvik
