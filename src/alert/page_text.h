#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/local_time.h"

namespace halvik {

// The recording names of one page: "<Description, blanks as _>_<file time>".
struct RecordingNames {
  std::string base;  // Station_5_Fire_2021_03_04_14_03_09
  // "./audio/<base>.wav" and so on, relative to the working directory.
  std::string wav_path() const { return "./audio/" + base + ".wav"; }
  std::string mp3_path() const { return "./audio/" + base + ".mp3"; }
  std::string amr_path() const { return "./audio/" + base + ".amr"; }
  std::string wav_file() const { return base + ".wav"; }
  std::string mp3_file() const { return base + ".mp3"; }
  std::string amr_file() const { return base + ".amr"; }
};
RecordingNames recording_names(std::string_view description, double alert_time);

// How the log names the tone set of a page: "tone set Tone1 (Station 5 Fire)".
std::string tone_set_label(std::string_view toneset, std::string_view description);
// "the MP3 e-mail to a@x.org,b@x.org" of a prepared list (its trailing commas dropped).
std::string mail_to(std::string_view kind, std::string_view list);

// One placeholder and the text that stands for it.
struct Placeholder {
  std::string_view name;  // "[d]"
  std::string_view value;
};
// Replaces every placeholder of `placeholders` in `templ` in one pass from left
// to right, literally and case-sensitively. A value put in is never read
// again: a Description holding "[t]" or "[mp3]" shows as written and leaves
// the template's own placeholders intact.
std::string fill_placeholders(std::string_view templ,
                              std::initializer_list<Placeholder> placeholders);

// The e-mail subject: [d] and [t] (display time of `alert_time`).
std::string fill_subject(std::string_view templ, std::string_view description, double alert_time);
// What a station of several receivers adds to a page's e-mail body:
// "\n\nHeard on <receiver>"; nothing for the station's one input.
std::string heard_on_line(std::string_view receiver);
// The e-mail body: [d], [mp3], [amr], [wav] (file names) and [t].
std::string fill_body(std::string_view templ, std::string_view description,
                      const RecordingNames& names, double alert_time);
// A shell command: [d], [mp3], [amr], [wav] (paths) and [t] (display time of
// `time_for_t`: the entry's alert time for the alert command, the group's
// for the post-e-mail command).
std::string fill_command(std::string_view templ, std::string_view description,
                         const RecordingNames& names, double time_for_t);

// An "hour:minute" text of the exclusion window read as the minutes of the
// day. Throws std::invalid_argument when it cannot be read.
int exclusion_minutes(std::string_view text);

// Whether the window from `from` to `to` is open at `now`. Logs the start, end
// and now lines when both times were read; an unreadable time is logged and
// counts as closed.
bool exclusion_window_open(std::string_view from, std::string_view to, const LocalTime& now);

// Whether a tone set's text e-mail goes out before the recording (else
// after it) by its text_email_send: "before record", "after record" or "both".
bool text_mail_due(std::string_view text_email_send, bool before_record);

// A recipient list prepared for sending: with the window closed, the list with
// a trailing "," added; with it open, the trimmed pieces that are neither
// empty nor one of the addresses (holding "@") of `exclude_emails`, joined by ",".
std::string prepare_list(std::string_view list, bool window_open, std::string_view exclude_emails);

}  // namespace halvik
