#pragma once

#include <string>

namespace halvik {

// The outcome of a send (an e-mail, an upload): ok flag 1 or 0 and a text for
// the log or the GUI. A plain value, handed between threads.
struct SendResult {
  int ok = 0;
  std::string message;

  friend bool operator==(const SendResult&, const SendResult&) = default;
};

}  // namespace halvik
