#include "notify/webhook.h"

#include <nettle/hmac.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "base/files.h"
#include "notify/transfer_error.h"

namespace halvik {

namespace {

// The most of a refusing answer that goes into the reason.
constexpr size_t kReasonReplyLimit = 200;

std::string hex(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0f];
  }
  return out;
}

std::string signature(std::string_view secret, std::string_view body) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, secret.size(), reinterpret_cast<const uint8_t*>(secret.data()));
  hmac_sha256_update(&ctx, body.size(), reinterpret_cast<const uint8_t*>(body.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&ctx, sizeof digest, digest);
  return "sha256=" + hex(digest, sizeof digest);
}

// A boundary that is nowhere in the parts: random, and drawn again in the
// unlikely case the audio holds it.
std::string boundary_for(std::string_view json, std::string_view audio) {
  std::random_device random;
  while (true) {
    uint8_t bytes[16];
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    std::string boundary = "halvik-" + hex(bytes, sizeof bytes);
    if (json.find(boundary) == std::string_view::npos &&
        audio.find(boundary) == std::string_view::npos)
      return boundary;
  }
}

// The file name as a quoted-string of a Content-Disposition header: the
// quote and line ends percent-encoded, as browsers send them.
std::string quoted_file_name(const std::filesystem::path& file) {
  std::string out;
  for (char c : file.filename().string()) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

struct Body {
  std::string content_type;
  std::string bytes;
};

Body multipart_body(const std::string& json, const std::filesystem::path& audio_file) {
  const auto audio = read_file(audio_file);
  if (!audio) throw FileError("the recording " + audio_file.string() + " is missing");
  const std::string boundary = boundary_for(json, *audio);
  Body body{"multipart/form-data; boundary=" + boundary, ""};
  std::string& b = body.bytes;
  b.reserve(json.size() + audio->size() + 512);
  b += "--" + boundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"event\"\r\n";
  b += "Content-Type: application/json\r\n\r\n";
  b += json;
  b += "\r\n--" + boundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"audio\"; filename=\"" +
       quoted_file_name(audio_file) + "\"\r\n";
  b += "Content-Type: audio/mpeg\r\n\r\n";
  b += *audio;
  b += "\r\n--" + boundary + "--\r\n";
  return body;
}

// The answer's first line, cut short, with nothing in it that could end a
// log line or hold a secret.
std::string reply_line(const CurlTransfer& transfer, std::string_view reply) {
  reply = reply.substr(0, std::min(reply.find_first_of("\r\n"), kReasonReplyLimit));
  std::string line(reply);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return transfer.redact(std::move(line));
}

}  // namespace

SendResult send_webhook(const WebhookChannel& channel, const WebhookDelivery& delivery,
                        const TransferLimits& limits) {
  try {
    const Body body = delivery.audio.empty() ? Body{"application/json", delivery.event_json}
                                             : multipart_body(delivery.event_json, delivery.audio);
    CurlTransfer transfer("http,https", limits);
    transfer.add_secret(channel.secret);
    transfer.set_url(channel.url);
    transfer.add_header("Content-Type", body.content_type);
    transfer.add_header("X-Halvik-Delivery", delivery.id);
    if (!channel.secret.empty())
      transfer.add_header("X-Halvik-Signature", signature(channel.secret, body.bytes));
    // No "100 Continue" round trip: the page event is meant to arrive at once.
    transfer.add_header("Expect", "");
    CURL* c = transfer.handle();
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.bytes.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.bytes.size()));
    transfer.perform();
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const std::string status_text = "HTTP " + std::to_string(status);
    if (status >= 200 && status < 300) return {1, status_text};
    const std::string line = reply_line(transfer, transfer.reply());
    return {0, line.empty() ? status_text : status_text + ": " + line};
  } catch (const TransferError& e) {
    return {0, e.kind() + ": " + e.what()};
  } catch (const std::exception& e) {
    // The recording cannot be read (FileError), or the system failed us.
    return {0, e.what()};
  }
}

std::string webhook_endpoint(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  const size_t start = scheme_end + 3;
  std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(url.substr(0, start)) + std::string(authority);
}

}  // namespace halvik
