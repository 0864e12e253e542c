#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "notify/curl_transfer.h"
#include "notify/notify_config.h"
#include "notify/send_result.h"

namespace halvik {

// One delivery to a webhook: an event and, for a recording, its MP3.
struct WebhookDelivery {
  // Sent as "X-Halvik-Delivery" and the same over every attempt, so a
  // receiver can drop a repeat.
  std::string id;
  // The event's JSON text (page_event_json, recording_event_json).
  std::string event_json;
  // Empty: the event goes as the body of a JSON POST. Else the recording's
  // MP3: a multipart/form-data POST with the part "event" (the JSON) and the
  // part "audio" (this file, audio/mpeg).
  std::filesystem::path audio;
};

// How long a webhook may take: a receiver that stops answering cannot hold
// up the delivery worker.
inline constexpr TransferLimits kWebhookLimits{.connect = std::chrono::seconds(10),
                                               .stall = std::chrono::seconds(10),
                                               .total = std::chrono::seconds(120),
                                               .max_reply_bytes = size_t{1} << 20};

// POSTs `delivery` to the channel's URL on a connection set up as every
// transfer of the station (https verified, with the installation's CA
// bundle; redirects are not followed). With a secret, the header
// "X-Halvik-Signature: sha256=<hex HMAC-SHA256 of the body, keyed with the
// secret>" signs the exact bytes sent.
//
// ok = 1 on a 2xx answer ("HTTP <status>"); else ok = 0 and the reason: "HTTP
// <status>: <the answer's first line>", the transfer's failure ("<kind>:
// <text>"), or the recording that cannot be read. No reason holds the
// secret or the password of the URL. One attempt, no retry: retrying is the
// outbox's, with the same id. Never throws; blocks up to the limits.
SendResult send_webhook(const WebhookChannel& channel, const WebhookDelivery& delivery,
                        const TransferLimits& limits = kWebhookLimits);

// The endpoint of a webhook URL for log lines: "scheme://host[:port]" only,
// since the user part, the path and the query may all hold a token.
std::string webhook_endpoint(std::string_view url);

}  // namespace halvik
