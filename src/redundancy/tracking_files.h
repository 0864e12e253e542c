#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace halvik {

// The formats of the two files that redundant stations share. Both are plain
// text, one entry per line, fields separated by one tab; lines are written
// with LF and read with LF, CR LF or CR.

// A line of a shared file that does not hold what its format asks for; the
// text names the line.
class TrackingFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lines of `text`; a final line end adds no empty line.
std::vector<std::string> split_tracking_lines(std::string_view text);

// Tone tracking file: one line per dispatched page - Description, alert time
// (seconds since the epoch, shortest round-trip text), the writing station's
// redundant_delay.
struct ToneTrackingEntry {
  std::string description;
  double alert_time = 0;
  friend bool operator==(const ToneTrackingEntry&, const ToneTrackingEntry&) = default;
};
// One line with its line end: "<description>\t<alert time>\t<delay>\n".
std::string tone_tracking_line(std::string_view description, double alert_time,
                               long long redundant_delay);
// The Description and time of every line; further fields are ignored. Throws
// TrackingFormatError for a line with fewer than two fields or a time that
// is no number.
std::vector<ToneTrackingEntry> parse_tone_tracking(std::string_view text);

// Instance tracking file: one line per station - alias, time of its last
// heartbeat, and optionally "1" once a down notice was sent for it.
struct InstanceLine {
  std::string alias;
  double saved_time = 0;
  // The third field when it reads as a number (any number counts as "already
  // sent" in the log; only a value other than 0 counts as notified).
  std::optional<double> marker;
  bool notified() const { return marker && *marker != 0; }
};
// nullopt for a line without a tab (no entry). Throws TrackingFormatError
// when the time is no number.
std::optional<InstanceLine> parse_instance_line(std::string_view line);
// "<alias>\t<time>" or "<alias>\t<time>\t1", with its line end.
std::string instance_line(std::string_view alias, double time, bool down_marker = false);

}  // namespace halvik
