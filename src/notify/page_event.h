#pragma once

#include <string>

namespace halvik {

// What the channels say about one page. The same facts for every channel,
// so a receiver that takes several of them sees one page once by its `id`.
struct PageEvent {
  std::string id;           // the delivery's id: the same over every attempt
  std::string station;      // the station's instance_id
  std::string tone_set;     // the tone set's section name
  std::string description;  // the tone set's Description
  double epoch = 0;         // the alert time, seconds since the epoch
  std::string
      receiver;  // the receiver of receivers.cfg that heard it; "" for the station's one input
};

// The JSON text of the `page` event, sent at the match:
//   {"event": "page", "id": ..., "station": ..., "tone_set": ...,
//    "description": ..., "time": "2021-03-04T14:03:09+01:00", "epoch": 1614862989.25}
// with "receiver" after "description" on a station of several receivers.
// `time` is the alert time in local time with its offset from UTC; `epoch`
// the same moment as a number. Text that is not UTF-8 is sent with U+FFFD in
// place of the bytes that are not.
std::string page_event_json(const PageEvent& page);

// The JSON text of the `recording` event, sent once the recording is
// converted: the page's members with "event": "recording", and the
// recording's length in seconds as "duration_s".
std::string recording_event_json(const PageEvent& page, double duration_s);

// A health condition of the station that began or cleared.
struct HealthEvent {
  std::string id;         // the delivery's id
  std::string station;    // the station's instance_id
  std::string condition;  // "stuck_audio", "clipping", "input_lost", "no_pages", "test_page_missed"
  bool begins = true;     // "state": "begin", else "clear"
  std::string tone_set;   // a missed test page's tone set; else "" (left out)
  std::string text;       // the condition in words, for people
  double epoch = 0;
  std::string receiver;  // the receiver whose input it is; "" for the station's
};

// The JSON text of the `health` event:
//   {"event": "health", "id": ..., "station": ..., "condition": "stuck_audio",
//    "state": "begin", "text": "stuck audio: ...", "time": ..., "epoch": ...}
// with "tone_set" after "state" for a missed test page, "receiver" after
// "state" for a condition of one receiver's input.
std::string health_event_json(const HealthEvent& health);

}  // namespace halvik
