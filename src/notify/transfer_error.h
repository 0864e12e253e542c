#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace halvik {

// A failed step of a transfer: an e-mail send, an FTP or SFTP upload, an
// HTTPS request. `kind` names the class of failure ("ConnectionError",
// "TimeoutError", "CertificateError", "LoginError", "AuthenticationError",
// "HostKeyError", "SenderRefused", "RecipientsRefused", "DataRefused",
// "TransferError", "FileNotFoundError", ...); what() says what happened, with
// the server's reply where there is one. Never holds a password or a key.
class TransferError : public std::runtime_error {
 public:
  TransferError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// The name an uploaded file is written under until it is complete (FTP and
// SFTP): "<name>.part", in the same directory, so that whoever waits for
// "*.mp3" never takes a file still on its way or cut short.
inline std::string part_name(std::string_view remote_name) {
  return std::string(remote_name) + ".part";
}

}  // namespace halvik
