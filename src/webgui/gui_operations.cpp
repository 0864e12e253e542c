#include "webgui/gui_operations.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "base/config.h"
#include "base/local_time.h"
#include "base/logger.h"
#include "base/text.h"
#include "notify/mail.h"
#include "notify/outbox.h"
#include "station/alert_registry.h"
#include "station/detection_stream.h"
#include "station/device_operations.h"
#include "station/receiver.h"
#include "station/station.h"
#include "station/station_health.h"
#include "station/tone_reload.h"
#include "tonesource/tone_editor.h"
#include "webgui/main_loop_tasks.h"

namespace halvik {

namespace fs = std::filesystem;
using nlohmann::json;

void GuiOperationTable::add(const std::string& name, GuiOperation operation) {
  // What the station would show the user while it serves the call answers
  // the browser that made it.
  operations_[name] = [operation = std::move(operation)](const json& args) -> json {
    CallerWarnings warnings;
    json result;
    try {
      result = operation(args);
    } catch (const std::exception& e) {
      if (warnings.text().empty()) throw;
      throw std::runtime_error(warnings.text() + "\n" + e.what());
    }
    if (!warnings.text().empty()) throw std::runtime_error(warnings.text());
    return result;
  };
}

const GuiOperation* GuiOperationTable::find(const std::string& name) const {
  auto it = operations_.find(name);
  return it == operations_.end() ? nullptr : &it->second;
}

std::vector<std::string> GuiOperationTable::names() const {
  std::vector<std::string> out;
  for (const auto& entry : operations_) out.push_back(entry.first);
  return out;
}

json GuiOperationTable::call(const std::string& name, const json& args) const {
  const GuiOperation* operation = find(name);
  if (!operation) throw GuiCallError("no operation called " + name);
  return (*operation)(args.is_array() ? args : json::array());
}

std::string gui_value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

const json& argument(const json& args, size_t i, const char* name) {
  if (i >= args.size()) throw GuiCallError(std::string("argument ") + name + " is missing");
  return args[i];
}

std::string string_argument(const json& args, size_t i, const char* name) {
  const json& value = argument(args, i, name);
  if (!value.is_string()) throw GuiCallError(std::string("argument ") + name + " must be a string");
  return value.get<std::string>();
}

// A number as it was sent: an integer stays an integer, a fraction a double.
Number number_argument(const json& args, size_t i, const char* name) {
  const json& value = argument(args, i, name);
  if (value.is_number_integer()) return Number(value.get<long long>());
  if (value.is_number()) return Number(value.get<double>());
  throw GuiCallError(std::string("argument ") + name + " must be a number");
}

// A file the GUI names: below the working directory, named relative to it.
// (Whoever reaches the GUI must not read or write files elsewhere through it.)
void check_below_workdir(const std::string& name, const char* what) {
  const fs::path path(name);
  if (name.empty()) throw GuiCallError(std::string(what) + " is empty");
  if (path.is_absolute())
    throw GuiCallError(std::string(what) + " must be named relative to the working directory");
  for (const auto& part : path)
    if (part == "..")
      throw GuiCallError(std::string(what) + " must lie below the working directory");
}

// An attachment of a GUI mail: a file below the working directory, or nothing.
void check_attachment(const Station& station, const std::string& attach) {
  if (attach.empty()) return;
  check_below_workdir(attach, "the attachment");
  std::error_code ec;
  if (!fs::is_regular_file(station.path(attach), ec))
    throw GuiCallError("no file " + attach + " to attach");
}

// How many lines one call of send_log_lines returns at most.
constexpr size_t kLogLinesPerCall = 2000;
// How much of a log file one call of send_log_file returns at most.
constexpr std::uintmax_t kLogFilePiece = 256 * 1024;

// "2021-03-04 14:03:09", the station's local time.
std::string log_time_text(double epoch_seconds) {
  const LocalTime t = local_time(epoch_seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// A log file the page names: one of the station's own in logfiles, by its
// bare name, so that no other file can be read through the log page.
fs::path log_file(const Station& station, const std::string& name) {
  const bool own = name.size() > 8 && name.rfind("log_", 0) == 0 &&
                   name.compare(name.size() - 4, 4, ".txt") == 0 &&
                   name.find_first_not_of("0123456789-_", 4) == name.size() - 4;
  if (!own) throw GuiCallError("not a log file of the station: " + name);
  return station.path("logfiles") / name;
}

// Up to kLogFilePiece bytes of `file` that end at `before` (the end of the
// file when negative or beyond it), starting at the beginning of a line.
json log_file_piece(const fs::path& file, long long before) {
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (!in || ec)
    throw std::runtime_error("the log file " + file.filename().string() + " cannot be read");
  const std::uintmax_t end =
      before < 0 ? size : std::min<std::uintmax_t>(size, static_cast<std::uintmax_t>(before));
  std::uintmax_t start = end > kLogFilePiece ? end - kLogFilePiece : 0;
  std::string text(end - start, '\0');
  in.seekg(static_cast<std::streamoff>(start));
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (start > 0) {
    // The piece starts after the first line end in it: no torn line.
    const size_t line_end = text.find('\n');
    const size_t skip = line_end == std::string::npos ? text.size() : line_end + 1;
    text.erase(0, skip);
    start += skip;
  }
  return json{{"name", file.filename().string()}, {"start", start}, {"size", size}, {"text", text}};
}

// The receiver named by the optional argument `i` ("receiver"), told apart
// regardless of case as receivers.cfg does; nullptr when the argument is
// absent or null (the station's one input).
const Receiver* receiver_argument(const Station& station, const json& args, size_t i) {
  if (i >= args.size() || args[i].is_null()) return nullptr;
  const std::string name = string_argument(args, i, "receiver");
  for (const auto& receiver : station.receivers)
    if (lowercase(receiver->name()) == lowercase(name)) return receiver.get();
  throw GuiCallError("no receiver called " + name);
}

const char* page_state_text(PageRecord::State state) {
  switch (state) {
    case PageRecord::State::alerting:
      return "alerting";
    case PageRecord::State::delivered:
      return "delivered";
    case PageRecord::State::not_delivered:
      return "not delivered";
  }
  return "";
}

// The tones of a set as the station page shows them: "600 + 700 Hz", "1000 Hz long",
// "1200 / 800 Hz hi-low", "1000 Hz pulsed", "ZVEI1 21345", "DTMF 123#".
std::string tones_text(const ToneSet& set) {
  auto number_text = [](double hz) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", hz);
    return std::string(text);
  };
  switch (set.kind) {
    case ToneKind::long_tone:
      return number_text(set.longtone) + " Hz long";
    case ToneKind::hilow:
      return number_text(set.hitone) + " / " + number_text(set.lowtone) + " Hz hi-low";
    case ToneKind::pulsed:
      return number_text(set.pulsetone) + " Hz pulsed";
    case ToneKind::selcall:
      return set.selcall_standard + " " + set.selcall;
    case ToneKind::dtmf:
      return "DTMF " + set.dtmf;
    case ToneKind::two_tone:
      break;
  }
  return number_text(set.atone) + " + " + number_text(set.btone) + " Hz";
}

std::string device_map_text(const std::map<int, std::string>& devices) {
  std::string text = "{";
  for (const auto& [number, name] : devices) {
    if (text.size() > 1) text += ", ";
    text += std::to_string(number) + ": " + name;
  }
  return text + "}";
}

// A device change on the main loop: the detection stream is closed and
// reopened there. A device that cannot be opened gives way to the one used
// before, so a wrong choice in the GUI never leaves the station deaf.
void change_device(Station& station, const GuiContext& context, const std::string& value,
                   bool input) {
  auto work = [&] {
    const long long before_index = input ? station.settings.get()->input_device_index
                                         : station.settings.get()->output_device_index;
    std::atomic<int>& device = input ? station.devices.input_device : station.devices.output_device;
    const int before_device = device;
    const bool opened = input ? update_audio_input_device(station, value)
                              : update_audio_output_device(station, value);
    if (opened) return;
    device = before_device;
    station.settings.update(
        [&](Config& c) { (input ? c.input_device_index : c.output_device_index) = before_index; });
    try {
      station.config_file.write(*station.settings.get());
    } catch (const std::exception& e) {
      print_trace(input ? "update_audio_input_device" : "update_audio_output_device", e);
    }
    const bool back = start_audio_stream(station);
    const std::string message = "The sound device " + value + " cannot be opened; " +
                                (back ? "the station keeps listening on the device used before"
                                      : "the station retries the device used before");
    print(message);
    throw std::runtime_error(message);
  };
  if (context.main_loop)
    context.main_loop->run(work);
  else
    work();
}

// How many pending and how many failed deliveries the Deliveries page gets
// at most (the delivered ones are the outbox's last hundred): after a long
// outage the outbox may hold thousands, and the page asks every few seconds.
constexpr size_t kDeliveriesListed = 100;

// A delivery as the Deliveries page shows it. Only what the outbox shows by
// contract (channel, tone set, description, times, attempts, last reason):
// never the payload nor the files, whatever the listing holds.
json delivery_json(const OutboxEntry& entry) {
  json out = {{"id", entry.id},
              {"channel", channel_name(entry.channel)},
              {"tone_set", entry.tone_set},
              {"description", entry.description},
              {"created", log_time_text(entry.created)},
              {"attempts", entry.attempts},
              {"last_reason", entry.last_reason}};
  if (entry.finished > 0)
    out["finished"] = log_time_text(entry.finished);
  else
    out["next_attempt"] = log_time_text(entry.next_attempt);
  return out;
}

template <typename Iterator>
json deliveries_json(Iterator first, Iterator last) {
  json out = json::array();
  for (; first != last && out.size() < kDeliveriesListed; ++first)
    out.push_back(delivery_json(*first));
  return out;
}

// The id of a delivery the page names: only a text made like an entry id, so
// that no other file can be reached through it.
std::string delivery_id_argument(const json& args) {
  std::string id = string_argument(args, 0, "id");
  if (!valid_outbox_id(id)) throw GuiCallError("not a delivery id");
  return id;
}

std::optional<OutboxEntry> entry_with_id(std::vector<OutboxEntry> entries, const std::string& id) {
  for (OutboxEntry& entry : entries)
    if (entry.id == id) return std::move(entry);
  return std::nullopt;
}

// For the log line of an operator's retry or drop: what the delivery was, as
// the outbox's own log lines name it.
std::string delivery_text(const Outbox& outbox, const std::string& id) {
  std::optional<OutboxEntry> entry = entry_with_id(outbox.pending(), id);
  if (!entry) entry = entry_with_id(outbox.failed(), id);
  if (!entry) return "delivery " + id;
  return "delivery " + id + " (" + std::string(channel_name(entry->channel)) + ", tone set " +
         entry->tone_set + ", " + entry->description + ")";
}

[[noreturn]] void delivery_gone(const std::string& id) {
  throw std::runtime_error("The delivery " + id +
                           " is no longer in the outbox: it was delivered or dropped meanwhile");
}

}  // namespace

void register_gui_operations(GuiOperationTable& table, Station& station, GuiContext context) {
  Station* s = &station;

  // The level and frequency of the last block: of the station's one input,
  // or of the receiver named in the argument.
  table.add("pass_freq", [s](const json& args) -> json {
    const Receiver* receiver = receiver_argument(*s, args, 0);
    return receiver ? receiver->freq.load() : s->freq.load();
  });

  table.add("pass_max_audio_level", [s](const json& args) -> json {
    const Receiver* receiver = receiver_argument(*s, args, 0);
    return std::to_string(receiver ? receiver->level.load() : s->max_audio_level.load());
  });

  // The receivers of receivers.cfg as they stand, in file order, with the
  // threshold each one's blocks count as loud above; none for a station of
  // one input. The station page asks for them with its live values.
  table.add("send_receivers", [s](const json&) -> json {
    const auto settings = s->settings.get();
    json receivers = json::array();
    for (const auto& receiver : s->receivers)
      receivers.push_back({{"name", receiver->name()},
                           {"input", receiver->config.input.text},
                           {"channel", receiver->config.channel},
                           {"level", receiver->level.load()},
                           {"frequency", receiver->freq.load()},
                           {"lost", receiver->lost.load()},
                           {"threshold", receiver->audio_threshold(*settings)}});
    return receivers;
  });

  table.add("send_log_data",
            [s](const json&) -> json { return s->log ? s->log->send_log_data() : std::string(); });

  // The lines written since line `after` (0 for the most recent), with the
  // moment of each: the page asks for what is new instead of the whole file.
  table.add("send_log_lines", [s](const json& args) -> json {
    const Number after = number_argument(args, 0, "after");
    const RecentLog recent =
        s->log ? s->log->recent_lines(static_cast<std::uint64_t>(std::max(0.0, after.as_double())),
                                      kLogLinesPerCall)
               : RecentLog{};
    json lines = json::array();
    for (const LogLine& line : recent.lines)
      lines.push_back(json::array({line.sequence, log_time_text(line.time), line.text}));
    return json{{"next", recent.next},
                {"missed", recent.missed},
                {"file", s->log ? fs::path(s->log->logfilename()).filename().string() : ""},
                {"lines", std::move(lines)}};
  });

  // The station's log files, the newest first, with their sizes.
  table.add("send_log_files", [s](const json&) -> json {
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(s->path("logfiles"), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("log_", 0) != 0 || entry.path().extension() != ".txt") continue;
      std::error_code size_error;
      const std::uintmax_t size = entry.file_size(size_error);
      files.emplace_back(name, size_error ? 0 : size);
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a > b; });
    json out = json::array();
    for (const auto& [name, size] : files) out.push_back(json::array({name, size}));
    return out;
  });

  // A piece of one log file: the end of it, or what comes before `before`.
  table.add("send_log_file", [s](const json& args) -> json {
    const fs::path file = log_file(*s, string_argument(args, 0, "name"));
    const long long before =
        args.size() > 1 && !args[1].is_null()
            ? static_cast<long long>(number_argument(args, 1, "before").as_double())
            : -1;
    return log_file_piece(file, before);
  });

  // The recent pages, newest first, and how each ended.
  table.add("send_recent_pages", [s](const json&) -> json {
    json pages = json::array();
    for (const PageRecord& record : s->alerts.recent_pages())
      pages.push_back({{"toneset", record.entry.toneset},
                       {"description", record.entry.description},
                       {"time", log_time_text(record.entry.alert_time)},
                       {"state", page_state_text(record.state)},
                       {"detail", record.detail}});
    return pages;
  });

  // The tone sets in force, in file order; `listening` is false while a set
  // is kept out of detection after a page.
  table.add("send_tone_sets", [s](const json&) -> json {
    const auto tables = s->tones.current();
    json sets = json::array();
    for (size_t i = 0; i < tables->size(); ++i) {
      const ToneSet& set = tables->set(i);
      sets.push_back({{"toneset", set.name},
                      {"description", set.description},
                      {"tones", tones_text(set)},
                      {"listening", !tables->suppressed(i)}});
    }
    return sets;
  });

  // The outbox for the Deliveries page: the pending deliveries oldest first
  // (the next to expire), the last ones delivered and the failed ones newest
  // first, each list cut at kDeliveriesListed, with the whole counts.
  table.add("send_deliveries", [s](const json&) -> json {
    const std::vector<OutboxEntry> pending = s->outbox.pending();
    const std::vector<OutboxEntry> delivered = s->outbox.recently_delivered();
    const std::vector<OutboxEntry> failed = s->outbox.failed();
    return json{{"pending", deliveries_json(pending.begin(), pending.end())},
                {"pending_count", pending.size()},
                {"delivered", deliveries_json(delivered.begin(), delivered.end())},
                {"failed", deliveries_json(failed.rbegin(), failed.rend())},
                {"failed_count", failed.size()}};
  });

  // The station page's count, asked for with its other values every few seconds.
  table.add("send_deliveries_pending",
            [s](const json&) -> json { return s->outbox.pending_count(); });

  // The health conditions in force, for the station page's banner.
  table.add("send_health", [s](const json&) -> json {
    json conditions = json::array();
    for (const ActiveCondition& active : active_conditions(*s))
      conditions.push_back({{"condition", condition_id(active.condition)},
                            {"tone_set", active.tone_set},
                            {"receiver", active.receiver},
                            {"text", active.text}});
    return conditions;
  });

  // A pending delivery is tried at once; a failed one goes back to the
  // outbox, tried at once, its expiry counting afresh.
  table.add("retry_delivery", [s, context](const json& args) -> json {
    const std::string id = delivery_id_argument(args);
    const std::string what = delivery_text(s->outbox, id);
    if (!s->outbox.retry_now(id)) delivery_gone(id);
    print("Outbox: " + what + " to be tried again now, as asked in the GUI");
    return nullptr;
  });

  // A delivery the operator gives up: it is never tried again.
  table.add("drop_delivery", [s](const json& args) -> json {
    const std::string id = delivery_id_argument(args);
    const std::string what = delivery_text(s->outbox, id);
    if (!s->outbox.drop(id)) delivery_gone(id);
    print("Outbox: " + what + " dropped in the GUI; it is not delivered");
    return nullptr;
  });

  table.add("exit", [context](const json&) -> json {
    if (!context.exit) throw std::runtime_error("exit is not available");
    context.exit();
    return nullptr;
  });

  table.add("send_version", [s](const json&) -> json {
    auto config = s->settings.get();
    return json::array(
        {s->version,
         config->instance_id + " Port " + std::to_string(config->gui_remote_access_port),
         !config->kelo_api_key.empty()});
  });

  // Standing problems of the station, for a page that opens after they were logged.
  table.add("send_station_notices", [s](const json&) -> json { return s->notices(); });

  table.add("pass_squelch_slider_level", [s](const json&) -> json {
    auto config = s->settings.get();
    s->squelch_level = static_cast<long long>(config->audio_threshold.as_double());
    const AudioDevices& devices = s->devices;
    print(device_map_text(devices.inv_output_device_indices));
    // A station of receivers may run on a machine without a sound card of
    // its own (SDR on a pipe, UDP): no device is chosen then, and the
    // threshold, which its receivers share, still reaches the page.
    const bool devices_optional = !s->receivers.empty();
    auto chosen = [&](const std::map<int, std::string>& names, long long index,
                      const char* what) -> std::string {
      auto found = names.find(static_cast<int>(index));
      if (found != names.end()) return found->second;
      if (devices_optional) return "";
      throw std::runtime_error(std::string(what) + " device " + std::to_string(index) +
                               " is not in the device list");
    };
    const std::string output =
        chosen(devices.inv_output_device_indices, config->output_device_index, "output");
    print(output);
    const std::string input =
        chosen(devices.inv_input_device_indices, config->input_device_index, "input");
    return json::array({config->audio_threshold.text(), devices.input_devices,
                        devices.output_devices, input, output});
  });

  table.add("update_squelch_slider_level", [s](const json& args) -> json {
    const Number value = number_argument(args, 0, "value");
    s->settings.update([&](Config& c) { c.audio_threshold = value; });
    s->squelch_level = static_cast<long long>(value.as_double());
    s->config_file.write(*s->settings.get());
    return nullptr;
  });

  table.add("update_audio_input_device", [s, context](const json& args) -> json {
    change_device(*s, context, string_argument(args, 0, "value"), true);
    return nullptr;
  });

  table.add("update_audio_output_device", [s, context](const json& args) -> json {
    change_device(*s, context, string_argument(args, 0, "value"), false);
    return nullptr;
  });

  table.add("send_tones_json", [s](const json& args) -> json {
    const std::string tonefile = string_argument(args, 0, "tonefile");
    check_below_workdir(tonefile, "the tone file");
    auto view = send_tones_json(tone_editor_context(*s), tonefile, string_argument(args, 1, "key"));
    if (!view) throw std::runtime_error("the tone file " + tonefile + " cannot be opened");
    return json::array({view->sections_json, view->kelo_api_key});
  });

  table.add("receive_tones_json", [s](const json& args) -> json {
    const std::string data = string_argument(args, 0, "data");
    const std::string filename = string_argument(args, 1, "filename");
    check_below_workdir(filename, "the tone file");
    if (!receive_tones_json(tone_editor_context(*s), data, filename,
                            string_argument(args, 2, "key")))
      throw std::runtime_error("the tone file was not saved; the station's log says why");
    return nullptr;
  });

  table.add("send_config_json", [s](const json&) -> json {
    return send_config_json(s->path("config.cfg"), s->devices.input_devices,
                            s->devices.output_devices);
  });

  table.add("send_audio_files", [s](const json&) -> json {
    json names = json::array();
    for (const auto& entry : fs::directory_iterator(s->path("audio")))
      names.push_back(entry.path().filename().string());
    return names.dump(-1, ' ', false, json::error_handler_t::replace);
  });

  table.add("test_func", [](const json& args) -> json {
    print(gui_value_text(argument(args, 0, "data")));
    return nullptr;
  });

  table.add("receive_config_json", [s, context](const json& args) -> json {
    receive_config_fields(s->settings, string_argument(args, 0, "data"));
    s->config_file.write(*s->settings.get());
    if (context.settings_saved) context.settings_saved();
    if (context.reload_tones)
      context.reload_tones();
    else
      readtones(*s);
    return nullptr;
  });

  table.add("reset_tones", [s](const json& args) -> json {
    const Number delay = number_argument(args, 0, "delay");
    reset_tones(*s, delay, string_argument(args, 1, "toneset"));
    return nullptr;
  });

  table.add("mail", [s](const json& args) -> json {
    const std::string to = string_argument(args, 0, "to");
    const std::string subject = string_argument(args, 1, "subject");
    const std::string body = string_argument(args, 2, "body");
    const std::string attach = string_argument(args, 3, "attach");
    check_attachment(*s, attach);
    const SendResult result = mail(s->mail_context(), to, subject, body, attach);
    return json::array({result.ok, result.message});
  });
}

}  // namespace halvik
