/*
 * Reads and writes the tab-separated lines of the two shared files. split_fields cuts a line at
 * every tab and keeps empty fields; tone lines need a numeric second field, while instance lines
 * count as entries only when they hold a tab. The writers produce the same layout with an LF end.
 */
#include "redundancy/tracking_files.h"

#include "base/text.h"
#include "base/text_form.h"

namespace halvik {

namespace {

// "a\t\tb" gives "a", "", "b"; a line without a tab gives one field, the whole line.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    // With no tab, tab - start is a huge count and substr clamps it to the rest of the line.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

std::vector<std::string> split_tracking_lines(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  // The views point into `text`, so each line is copied into an owned string.
  return {lines.begin(), lines.end()};
}

std::string tone_tracking_line(std::string_view description, double alert_time,
                               long long redundant_delay) {
  return std::string(description) + "\t" + double_text(alert_time) + "\t" +
         std::to_string(redundant_delay) + "\n";
}

std::vector<ToneTrackingEntry> parse_tone_tracking(std::string_view text) {
  std::vector<ToneTrackingEntry> entries;
  for (const std::string& line : split_tracking_lines(text)) {
    auto fields = split_fields(line);
    if (fields.size() < 2)
      throw TrackingFormatError("a line of the tone tracking file has no time: \"" + line + "\"");
    auto time = parse_double(fields[1]);
    if (!time)
      throw TrackingFormatError("a line of the tone tracking file has no valid time: \"" + line +
                                "\"");
    entries.push_back({std::string(fields[0]), *time});
  }
  return entries;
}

std::optional<InstanceLine> parse_instance_line(std::string_view line) {
  // With at least one tab, split_fields yields two or more fields, so fields[1] exists.
  if (line.find('\t') == std::string_view::npos) return std::nullopt;
  auto fields = split_fields(line);
  auto time = parse_double(fields[1]);
  if (!time)
    throw TrackingFormatError("a line of the instance tracking file has no valid time: \"" +
                              std::string(line) + "\"");
  InstanceLine out;
  out.alias = std::string(fields[0]);
  out.saved_time = *time;
  // A third field that is no number leaves marker empty instead of failing the line.
  if (fields.size() > 2) out.marker = parse_double(fields[2]);
  return out;
}

std::string instance_line(std::string_view alias, double time, bool down_marker) {
  return std::string(alias) + "\t" + double_text(time) + (down_marker ? "\t1" : "") + "\n";
}

}  // namespace halvik
