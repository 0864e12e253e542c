#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace halvik {

struct Station;
struct Receiver;

// The detection of one receiver on a thread of its own: its own stream
// (lost and reopened on its own, so a receiver whose card went away leaves
// the others listening), its own block history, level and frequency, and
// its own health monitor fed with every block.
class ReceiverDetection {
 public:
  // `on_match` is called on the detection thread for each tone set matched,
  // after the set was taken out of detection.
  ReceiverDetection(Station& station, Receiver& receiver,
                    std::function<void(const std::string& toneset, Receiver& receiver)> on_match);
  ~ReceiverDetection();
  ReceiverDetection(const ReceiverDetection&) = delete;
  ReceiverDetection& operator=(const ReceiverDetection&) = delete;

  void start();
  // Ends the thread after the block it reads (at most a stall time-out of the device).
  void stop();

 private:
  void run();

  Station& station_;
  Receiver& receiver_;
  std::function<void(const std::string&, Receiver&)> on_match_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace halvik
