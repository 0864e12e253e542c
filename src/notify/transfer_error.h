#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace halvik {

// A failed step of a file transfer (FTP or SFTP). `kind` names the class of
// failure ("ConnectionError", "LoginError", "HostKeyError", "TransferError",
// "FileNotFoundError", ...); what() says what happened, with the server's
// reply where there is one. Never holds a password.
class TransferError : public std::runtime_error {
 public:
  TransferError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

}  // namespace halvik
