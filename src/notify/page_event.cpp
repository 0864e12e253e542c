/*
 * Builds the JSON text of the page, recording and health events with nlohmann's ordered_json, so
 * the members come out in the order they are set. Page and recording events share the members from
 * event_json, and the recording event adds `duration_s` after them. Health events are built on
 * their own. All three go through text_of, so they share one output form.
 */
#include "notify/page_event.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/local_time.h"
#include "notify/notify_config.h"

namespace halvik {

namespace {

using nlohmann::ordered_json;

// In the order a reader looks for them, so the text reads well in a log or
// a receiver's console.
ordered_json event_json(const PageEvent& page, std::string_view event) {
  ordered_json json;
  json["event"] = event;
  json["id"] = page.id;
  json["station"] = page.station;
  json["tone_set"] = page.tone_set;
  json["description"] = page.description;
  // Left out entirely for an empty receiver, so a station with one input sends no "receiver"
  // member.
  if (!page.receiver.empty()) json["receiver"] = page.receiver;
  json["time"] = iso8601_time(page.epoch);
  json["epoch"] = page.epoch;
  return json;
}

std::string text_of(const ordered_json& json) {
  return json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string page_event_json(const PageEvent& page) {
  return text_of(event_json(page, kPageEvent));
}

std::string health_event_json(const HealthEvent& health) {
  ordered_json json;
  json["event"] = kHealthEvent;
  json["id"] = health.id;
  json["station"] = health.station;
  json["condition"] = health.condition;
  json["state"] = health.begins ? "begin" : "clear";
  if (!health.receiver.empty()) json["receiver"] = health.receiver;
  if (!health.tone_set.empty()) json["tone_set"] = health.tone_set;
  json["text"] = health.text;
  json["time"] = iso8601_time(health.epoch);
  json["epoch"] = health.epoch;
  return text_of(json);
}

std::string recording_event_json(const PageEvent& page, double duration_s) {
  ordered_json json = event_json(page, kRecordingEvent);
  // Set after event_json's members, so it comes last, after "epoch".
  json["duration_s"] = duration_s;
  return text_of(json);
}

}  // namespace halvik
