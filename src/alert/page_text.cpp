/*
 * Builds the alert path's texts from a page's description and alert time: recording file names,
 * log labels, e-mail subjects and bodies, and shell commands, all filled by one left-to-right
 * placeholder pass. It also reads the exclusion window's hour:minute bounds, decides whether that
 * window is open at a local time, and, while it is open, strips excluded addresses from a
 * recipient list. The functions share no state.
 */
#include "alert/page_text.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "base/logger.h"
#include "base/text.h"
#include "base/text_form.h"

namespace halvik {

namespace {

// Keeps empty pieces: "a,,b" gives "a", "", "b", a trailing separator gives a final empty piece,
// and "" gives one empty piece. The pieces view into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(sep, from);
    pieces.push_back(text.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) return pieces;
    from = at + 1;
  }
}

// Only the date is taken from `t`; the time comes from the arguments. Microseconds are added as
// six digits only when nonzero, so whole-minute window bounds print without a fraction.
std::string date_time_text(const LocalTime& t, int hour, int minute, int second, int micros) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, hour,
                minute, second);
  std::string out = buf;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", micros);
    out += buf;
  }
  return out;
}

}  // namespace

RecordingNames recording_names(std::string_view description, double alert_time) {
  std::string base(description);
  // Only blanks are replaced; every other character passes into the file name unchanged.
  for (char& c : base)
    if (c == ' ') c = '_';
  return {base + "_" + file_time(alert_time)};
}

std::string tone_set_label(std::string_view toneset, std::string_view description) {
  return "tone set " + std::string(toneset) + " (" + std::string(description) + ")";
}

std::string mail_to(std::string_view kind, std::string_view list) {
  while (!list.empty() && list.back() == ',') list.remove_suffix(1);
  return "the " + std::string(kind) + " e-mail to " + std::string(list);
}

std::string fill_placeholders(std::string_view templ,
                              std::initializer_list<Placeholder> placeholders) {
  std::string out;
  size_t at = 0;
  while (at < templ.size()) {
    const Placeholder* found = nullptr;
    // Placeholders are tried in list order, and the first whose name starts at this position wins;
    // an empty name never matches.
    if (templ[at] == '[')
      for (const auto& p : placeholders)
        if (!p.name.empty() && templ.substr(at, p.name.size()) == p.name) {
          found = &p;
          break;
        }
    if (found) {
      out += found->value;
      at += found->name.size();
    } else {
      out += templ[at++];
    }
  }
  return out;
}

std::string fill_subject(std::string_view templ, std::string_view description, double alert_time) {
  const std::string time = display_time(alert_time);
  return fill_placeholders(templ, {{"[d]", description}, {"[t]", time}});
}

std::string fill_body(std::string_view templ, std::string_view description,
                      const RecordingNames& names, double alert_time) {
  const std::string time = display_time(alert_time);
  const std::string mp3 = names.mp3_file(), amr = names.amr_file(), wav = names.wav_file();
  return fill_placeholders(
      templ, {{"[d]", description}, {"[mp3]", mp3}, {"[amr]", amr}, {"[wav]", wav}, {"[t]", time}});
}

std::string fill_command(std::string_view templ, std::string_view description,
                         const RecordingNames& names, double time_for_t) {
  const std::string time = display_time(time_for_t);
  // Commands get the ./audio/ paths, where fill_body gives bare file names.
  const std::string mp3 = names.mp3_path(), amr = names.amr_path(), wav = names.wav_path();
  return fill_placeholders(
      templ, {{"[d]", description}, {"[mp3]", mp3}, {"[amr]", amr}, {"[wav]", wav}, {"[t]", time}});
}

int exclusion_minutes(std::string_view text) {
  const auto pieces = split(text, ':');
  // Pieces after the second are ignored: "8:30:15" reads as 8*60+30 = 510, and "7:05" as 425.
  if (pieces.size() < 2)
    throw std::invalid_argument("exclusion time '" + std::string(text) + "' has no minute");
  const auto hour = parse_int(pieces[0]);
  const auto minute = parse_int(pieces[1]);
  if (!hour || !minute)
    throw std::invalid_argument("exclusion time '" + std::string(text) + "' is not hour:minute");
  if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59)
    throw std::invalid_argument("exclusion time '" + std::string(text) + "' is out of range");
  return static_cast<int>(*hour * 60 + *minute);
}

bool exclusion_window_open(std::string_view from, std::string_view to, const LocalTime& now) {
  int start = 0, end = 0;
  try {
    start = exclusion_minutes(from);
    end = exclusion_minutes(to);
  } catch (const std::exception& e) {
    print_trace("exclusion window", e);
    return false;
  }
  print(date_time_text(now, start / 60, start % 60, 0, 0));
  print(date_time_text(now, end / 60, end % 60, 0, 0));
  print(date_time_text(now, now.hour, now.minute, now.second, now.microsecond));
  // Seconds of the day: start and end fall on whole minutes.
  const double s = start * 60.0, e = end * 60.0;
  const double n = now.hour * 3600.0 + now.minute * 60.0 + now.second + now.microsecond / 1e6;
  // Both bounds are exclusive. When start is before end, the window lies within one day. When
  // start is after end, the window wraps midnight: 22:00 to 06:00 gives s = 79200 and e = 21600,
  // so 23:30 (84600) and 05:00 (18000) are open and 12:00 is not. Equal bounds are always closed.
  if (s < e) return s < n && n < e;
  if (s > e) return n > s || n < e;
  return false;
}

bool text_mail_due(std::string_view text_email_send, bool before_record) {
  return text_email_send == "both" ||
         text_email_send == (before_record ? "before record" : "after record");
}

std::string prepare_list(std::string_view list, bool window_open, std::string_view exclude_emails) {
  std::string prepared(list);
  // The trailing comma is added only to a non-empty list; with the window closed, that is the
  // whole result.
  if (!prepared.empty() && prepared.back() != ',') prepared += ',';
  if (!window_open) return prepared;

  std::vector<std::string_view> excluded;
  for (auto piece : split(exclude_emails, ','))
    if (piece.find('@') != std::string_view::npos) excluded.push_back(trim(piece));
  std::string out;
  for (auto piece : split(prepared, ',')) {
    piece = trim(piece);
    // Skips blank pieces, including the empty one left by the trailing comma added above, so an
    // open-window result has no trailing comma.
    if (piece.empty()) continue;
    bool drop = false;
    for (auto ex : excluded) drop = drop || piece == ex;
    if (drop) continue;
    if (!out.empty()) out += ',';
    out += piece;
  }
  return out;
}

std::string heard_on_line(std::string_view receiver) {
  if (receiver.empty()) return "";
  return "\n\nHeard on " + std::string(receiver);
}

}  // namespace halvik
