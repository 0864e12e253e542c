/*
 * Writes and reads the tab-separated lines of the tone tracking file, and splits and shows text as
 * lines. tracking_line builds the line for a dispatched page, parse_tracking_line takes back its
 * first two fields, text_lines splits a file's text, and bracketed_list renders lines for the log.
 */
#include "alert/tracking_lines.h"

#include <stdexcept>

#include "base/text_form.h"

namespace halvik {

std::string tracking_line(const std::string& description, double group_alert_time,
                          long long redundant_delay) {
  return description + "\t" + double_text(group_alert_time) + "\t" +
         std::to_string(redundant_delay) + "\n";
}

TrackingLine parse_tracking_line(std::string_view line) {
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos)
    throw std::invalid_argument("tone tracking line without a time: '" + std::string(line) + "'");
  const std::string_view rest = line.substr(tab + 1);
  // The time ends at the second tab or at the end of the line, so "A\t12.5" and "A\t12.5\t3" both
  // give 12.5.
  const auto time = parse_double(rest.substr(0, rest.find('\t')));
  if (!time)
    throw std::invalid_argument("tone tracking line with a time that is no number: '" +
                                std::string(line) + "'");
  return {std::string(line.substr(0, tab)), *time};
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(current));
      current.clear();
      // A CR directly followed by LF counts as one line end, so "a\r\nb" gives two lines rather
      // than three with an empty one in between.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  // Text that ends in a line end yields no trailing empty line, and an empty text gives no lines;
  // an empty line between two line ends is kept.
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

std::string bracketed_list(const std::vector<std::string>& lines) {
  std::string out = "[";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ", ";
    // A line is quoted with single quotes unless it contains one, then with double quotes, and its
    // text is added as it stands.
    const char q = lines[i].find('\'') == std::string::npos ? '\'' : '"';
    out += q + lines[i] + q;
  }
  return out + "]";
}

}  // namespace halvik
