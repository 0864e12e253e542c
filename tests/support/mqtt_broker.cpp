/*
 * Runs a mosquitto broker as a child process for tests, alongside a libmosquitto subscriber that
 * records what it receives. The constructor writes a config into the object's temporary folder and
 * then calls start(). The config sets a loopback listener on the port from free_port(), no
 * persistence, logging to broker.log, anonymous or password-file login, and optional TLS. start()
 * forks, execs the broker and polls the port until a connect succeeds; stop() and the destructor
 * end the child through end_child(). The subscriber's network thread fills messages_ and taken_
 * under mutex_ and signals arrived_, and both the constructor's wait for the subscription and
 * take() wait on it.
 */
#include "support/mqtt_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "base/process.h"
#include "support/python_server.h"
#include "support/silent_port.h"

namespace halvik::test {

namespace {

// Tries a plain TCP connect to the loopback port and closes the socket at once; true only when
// something is listening there, which start() takes as the sign that the broker is ready.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

// The same port goes into the config file, so a start() after stop() listens on it again.
MqttBroker::MqttBroker(MqttBrokerOptions options) : port_(free_port()) {
  std::string config = "listener " + std::to_string(port_) +
                       " 127.0.0.1\n"
                       "persistence false\n"
                       "user root\n"
                       "log_dest file " +
                       (dir_ / "broker.log").string() +
                       "\n"
                       "log_type all\n"
                       "connection_messages true\n";
  // An empty user means anonymous logins. Otherwise mosquitto_passwd -c creates a fresh password
  // file holding just that one user, and anonymous logins are turned off.
  if (options.user.empty()) {
    config += "allow_anonymous true\n";
  } else {
    const auto passwords = dir_ / "passwords";
    const ProgramEnd made = run_to_end(
        system_processes(),
        {"mosquitto_passwd", "-b", "-c", passwords.string(), options.user, options.password});
    // A failing mosquitto_passwd ends construction with its messages, before any broker has been
    // started.
    if (made.status != 0) throw std::runtime_error("mosquitto_passwd failed: " + made.messages);
    config += "allow_anonymous false\npassword_file " + passwords.string() + "\n";
  }
  // With a certificate the listener gets certfile and keyfile, which makes it speak TLS.
  if (options.certificate)
    config += "certfile " + options.certificate->cert.string() + "\nkeyfile " +
              options.certificate->key.string() + "\n";
  dir_.write("mosquitto.conf", config);
  start();
}

MqttBroker::~MqttBroker() {
  stop();
}

void MqttBroker::start() {
  // A running broker (pid_ > 0) is left alone, so a second start() does nothing.
  if (pid_ > 0) return;
  const std::string config = (dir_ / "mosquitto.conf").string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Its own log file has all it says; the terminal only its warning about root.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl("/usr/sbin/mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit ends the child without running the parent's atexit
    // handlers or flushing its copied buffers.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts(port_)) {
    // Gives up when the child has already exited (WNOHANG reaps it) or after 20 s, and reports the
    // broker's own log. pid_ is reset first, so a later stop() does nothing.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      pid_ = -1;
      throw std::runtime_error("the MQTT broker did not start: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void MqttBroker::stop() {
  // pid_ is -1 once stopped, so the destructor can follow an explicit stop() without signalling
  // again.
  if (pid_ <= 0) return;
  end_child(pid_);
  pid_ = -1;
}

std::string MqttBroker::log() const {
  return dir_.read("broker.log");
}

MqttSubscriber::MqttSubscriber(int port, const std::string& filter, const std::string& user,
                               const std::string& password)
    : filter_(filter) {
  mosquitto_lib_init();
  // `this` is the user data, which every callback casts back to reach the subscriber.
  mosq_ = mosquitto_new(nullptr, true, this);
  if (!mosq_) throw std::runtime_error("mosquitto_new failed");
  if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
  mosquitto_connect_callback_set(mosq_, on_connect);
  // The subscribe acknowledgement sets subscribed_ under the mutex and wakes the constructor,
  // which otherwise gives up after 10 s.
  mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
    auto& me = *static_cast<MqttSubscriber*>(self);
    std::lock_guard lock(me.mutex_);
    me.subscribed_ = true;
    me.arrived_.notify_all();
  });
  mosquitto_message_callback_set(mosq_, on_message);
  // loop_start runs libmosquitto's own network thread; from here on the callbacks run on that
  // thread, which is why every shared field is read and written under mutex_.
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("the subscriber cannot connect");
  std::unique_lock lock(mutex_);
  // The constructor returns only once the subscription is acknowledged, so a message published
  // after construction is not missed.
  if (!arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return subscribed_; }))
    throw std::runtime_error("the subscriber was not subscribed");
}

MqttSubscriber::~MqttSubscriber() {
  // Disconnecting first lets loop_stop(false) wait for the network thread to end by itself before
  // the handle is destroyed.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void MqttSubscriber::on_connect(mosquitto* mosq, void* self, int rc) {
  // Subscribes at QoS 1 from the connect callback; on a refused connection (rc != 0) nothing is
  // subscribed and the constructor times out.
  if (rc == 0)
    mosquitto_subscribe(mosq, nullptr, static_cast<MqttSubscriber*>(self)->filter_.c_str(), 1);
}

void MqttSubscriber::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto& me = *static_cast<MqttSubscriber*>(self);
  std::lock_guard lock(me.mutex_);
  // The payload is copied with its explicit length, so binary data and zero bytes survive. taken_
  // grows in step, keeping both vectors the same size.
  me.messages_.push_back({message->topic,
                          std::string(static_cast<const char*>(message->payload),
                                      static_cast<size_t>(message->payloadlen)),
                          message->retain});
  me.taken_.push_back(false);
  me.arrived_.notify_all();
}

std::optional<MqttMessage> MqttSubscriber::take(const std::string& topic,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<MqttMessage> found;
  // The predicate runs under the lock at each wake-up and claims the first untaken message whose
  // topic matches exactly, so each message is returned at most once. Example: two messages arrive
  // on "a/b"; the first take("a/b") gets the first, the second take gets the second, and a third
  // returns nullopt after the timeout.
  arrived_.wait_for(lock, timeout, [&] {
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (taken_[i] || messages_[i].topic != topic) continue;
      taken_[i] = true;
      found = messages_[i];
      return true;
    }
    return false;
  });
  return found;
}

// A copy, including messages already taken.
std::vector<MqttMessage> MqttSubscriber::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

}  // namespace halvik::test
