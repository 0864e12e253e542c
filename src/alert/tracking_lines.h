#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvik {

// One line of the tone tracking file: Description, tab, alert time, tab,
// the writer's redundant_delay.
struct TrackingLine {
  std::string description;
  double time = 0;
};

// The line for a dispatched page, with the text line end.
std::string tracking_line(const std::string& description, double group_alert_time,
                          long long redundant_delay);
// Reads fields 1 and 2 of a line (without its line end); further fields are
// ignored. Throws std::invalid_argument for fewer than two fields or a time
// that is no number.
TrackingLine parse_tracking_line(std::string_view line);

// The lines of a text, each without its line end (LF, CR LF or CR).
std::vector<std::string> text_lines(std::string_view text);
// "['line 1', 'line 2']", as the log shows lines read.
std::string bracketed_list(const std::vector<std::string>& lines);

}  // namespace halvik
