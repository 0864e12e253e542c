#include "notify/kelo_client.h"

#include <curl/curl.h>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/installation.h"
#include "base/logger.h"
#include "base/text_form.h"
#include "notify/curl_transfer.h"
#include "notify/transfer_error.h"

namespace halvik {

namespace {

using nlohmann::json;

// Replies are logged, and a broken or hostile service could send anything.
constexpr size_t kLoggedReplyLimit = 2000;
constexpr int kAudioAttempts = 10;
constexpr std::array<double, kAudioAttempts> kAudioWaits = {10, 20, 30, 60,  60,
                                                            60, 60, 60, 120, 120};

// A key goes into a header line: a line end inside it would add headers of
// its own, so such a key is refused.
void check_header_value(const std::string& value, const char* what) {
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw KeloError(std::string(what) + " holds a control character");
}

// The request body {"query": "<document>"} sent in pieces, so the Base64 of
// a recording is never copied into it.
class Body {
 public:
  explicit Body(const KeloDocument& document) {
    std::string head = json(document.head()).dump();  // "...": quoted and escaped
    std::string tail = json(document.tail()).dump();
    head.pop_back();   // drop the closing quote
    tail.erase(0, 1);  // and the opening one
    prefix_ = "{\"query\": " + head;
    suffix_ = tail + "}";
    pieces_ = {prefix_, document.bulk(), suffix_};
  }
  curl_off_t size() const {
    return static_cast<curl_off_t>(prefix_.size() + pieces_[1].size() + suffix_.size());
  }
  static size_t read(char* buffer, size_t size, size_t count, void* self) {
    auto* body = static_cast<Body*>(self);
    size_t room = size * count, written = 0;
    while (room > 0 && body->piece_ < body->pieces_.size()) {
      std::string_view rest = body->pieces_[body->piece_].substr(body->offset_);
      size_t n = std::min(room, rest.size());
      std::copy_n(rest.data(), n, buffer + written);
      written += n;
      room -= n;
      body->offset_ += n;
      if (body->offset_ == body->pieces_[body->piece_].size()) {
        ++body->piece_;
        body->offset_ = 0;
      }
    }
    return written;
  }
  // Lets libcurl send the body again from the start (a retried request).
  static int seek(void* self, curl_off_t offset, int origin) {
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    auto* body = static_cast<Body*>(self);
    body->piece_ = 0;
    body->offset_ = 0;
    return CURL_SEEKFUNC_OK;
  }

 private:
  std::string prefix_, suffix_;
  std::array<std::string_view, 3> pieces_;
  size_t piece_ = 0, offset_ = 0;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// One POST on a new connection; throws KeloError when no reply came.
HttpReply post(const KeloEndpoint& endpoint, const KeloDocument& document,
               const std::string& api_key) {
  if (endpoint.url.empty())
    throw KeloError("no Kelo endpoint: set HALVIK_KELO_URL (HALVIK_KELO_TEST_URL for UAT)");
  std::string service_key = installation_setting("KELO_SERVICE_KEY");
  if (service_key.empty()) throw KeloError("no Kelo service key: set HALVIK_KELO_SERVICE_KEY");
  check_header_value(service_key, "the Kelo service key");
  check_header_value(api_key, "the station's kelo_api_key");
  Body body(document);
  HttpReply reply;
  try {
    // The service answers with a few hundred bytes; the default cap on the
    // reply is far above it.
    CurlTransfer transfer(
        "https",
        {.connect = endpoint.timeout, .stall = endpoint.timeout, .total = endpoint.total_timeout});
    // The keys travel in the headers: never over plain HTTP (the only
    // protocol allowed is https), never to wherever a redirect points.
    transfer.set_url(endpoint.url);
    transfer.add_header("Content-Type", "application/json");
    transfer.add_header("SecretKey", service_key, true);
    transfer.add_header("Authorization", "HVKApiKey " + api_key, true);
    transfer.add_secret(api_key);
    transfer.add_header("Expect", "");
    CURL* c = transfer.handle();
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, body.size());
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &Body::read);
    curl_easy_setopt(c, CURLOPT_READDATA, &body);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &Body::seek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &body);
    transfer.perform();
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(transfer.reply());
  } catch (const TransferError& e) {
    throw KeloError("Kelo request failed: " + std::string(e.what()));
  }
  return reply;
}

std::string cut(std::string text) {
  if (text.size() <= kLoggedReplyLimit) return text;
  size_t whole = text.size();
  text.resize(kLoggedReplyLimit);
  // Do not end inside a UTF-8 sequence.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text + "... (" + std::to_string(whole) + " characters)";
}

// The recording in Base64, encoded piece by piece so the file's bytes and
// their Base64 text are never both held whole.
std::shared_ptr<const std::string> read_base64(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw KeloError("cannot open " + file.string());
  auto out = std::make_shared<std::string>();
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (!ec) out->reserve((size + 2) / 3 * 4);
  std::string chunk(3 * 16384, '\0');  // a multiple of 3: no fill inside the text
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::streamsize n = in.gcount();
    if (n > 0) out->append(base64_encode(std::string_view(chunk.data(), static_cast<size_t>(n))));
  }
  if (in.bad()) throw KeloError("cannot read " + file.string());
  return out;
}

}  // namespace

KeloEndpoint kelo_endpoint_for_version(std::string_view version) {
  bool test = version.size() >= 3 && version.substr(version.size() - 3) == "UAT";
  return KeloEndpoint{installation_setting(test ? "KELO_TEST_URL" : "KELO_URL")};
}

std::optional<std::string> run_query(const KeloEndpoint& endpoint, const KeloDocument& document,
                                     const std::string& api_key) {
  HttpReply reply;
  try {
    reply = post(endpoint, document, api_key);
  } catch (const std::exception& e) {
    print_trace("run_query", e);
    return std::nullopt;
  }
  if (reply.status != 200) {
    print("Query failed to run by returning code of " + std::to_string(reply.status) + ". " +
          document.log_text());
    return std::nullopt;
  }
  // The reply is returned as received; checked here only to refuse what is not JSON.
  if (!json::accept(reply.body)) throw KeloError("the Kelo reply is not JSON: " + cut(reply.body));
  return std::move(reply.body);
}

std::optional<std::string> run_query(const KeloEndpoint& endpoint, const std::string& document,
                                     const std::string& api_key) {
  return run_query(endpoint, KeloDocument(document), api_key);
}

bool kelo_reply_failed(const std::optional<std::string>& result) {
  if (!result) return true;
  // The JSON text form of the value: member names and strings, with their
  // escapes resolved the way the parser reads them.
  json value = json::parse(*result, nullptr, false);
  if (value.is_discarded()) return true;
  return value.dump(-1, ' ', false, json::error_handler_t::replace).find("error") !=
         std::string::npos;
}

std::string kelo_result_text(const std::optional<std::string>& result) {
  if (!result) return "0";
  json value = json::parse(*result, nullptr, false);
  std::string text =
      value.is_discarded() ? *result : value.dump(-1, ' ', false, json::error_handler_t::replace);
  return cut(std::move(text));
}

std::string Kelo_prealert(const KeloEndpoint& endpoint, const std::string& pagerGroup,
                          double alert_time, const std::string& api_key) {
  try {
    std::string document = kelo_prealert_document(pagerGroup, alert_time);
    print(document);
    std::optional<std::string> result = run_query(endpoint, document, api_key);
    print(kelo_result_text(result));
    if (kelo_reply_failed(result)) {
      print("Kelo prealert error while sending");
      print(kelo_result_text(result));
      return "";
    }
    json id = json::parse(*result).at("data").at("addAlert").at("_id");
    std::string text;
    if (id.is_string())
      text = id.get<std::string>();
    else if (id.is_number_integer())
      text = id.dump();
    else
      throw KeloError("the Kelo prealert reply has no usable _id: " + cut(id.dump()));
    print("succesfully sent Kelo prealert");
    return text;
  } catch (const std::exception& e) {
    print_trace("Kelo_prealert", e);
    return "";
  }
}

int Kelo_audioalert(const KeloEndpoint& endpoint, const std::string& pagerGroup, double alert_time,
                    const std::filesystem::path& audio_file, const std::string& api_key,
                    const std::string& prealert_id, Clock& clock) {
  std::shared_ptr<const std::string> audio;
  try {
    audio = read_base64(audio_file);
    (void)kelo_time_text(alert_time);
  } catch (const std::exception& e) {
    // Nothing can be sent; say so rather than end without a word.
    print_trace("Kelo_audioalert", e);
    return kKeloAudioUnreadable;
  }
  for (int failure = 1; failure <= kAudioAttempts; ++failure) {
    try {
      if (!prealert_id.empty())
        print("using prealert_id to send audio");
      else
        print("no prealert_id to use, sending audio without it");
      KeloDocument document = kelo_audio_document(pagerGroup, alert_time, audio, prealert_id);
      std::optional<std::string> result = run_query(endpoint, document, api_key);
      if (!kelo_reply_failed(result)) {
        print("succesfully sent Kelo audio alert");
        return kKeloAudioSent;
      }
      print("Kelo audio alert error while sending");
      print(document.log_text());
      print(kelo_result_text(result));
    } catch (const std::exception& e) {
      print_trace("Kelo_audioalert", e);
    }
    double wait = kAudioWaits[static_cast<size_t>(failure - 1)];
    print("Kelo audio alert failed, retry attempt " + std::to_string(failure) + " in " +
          std::to_string(static_cast<int>(wait)) + " seconds");
    wait_sec(clock, wait);
  }
  print("Kelo audio alert failed to send");
  return kKeloAudioGaveUp;
}

}  // namespace halvik
