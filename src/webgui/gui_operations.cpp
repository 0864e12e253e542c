#include "webgui/gui_operations.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/config.h"
#include "base/logger.h"
#include "detect/detection_stream.h"
#include "detect/device_operations.h"
#include "detect/station.h"
#include "detect/tone_loader.h"
#include "notify/mail.h"
#include "tonesource/tone_editor.h"
#include "webgui/main_loop_tasks.h"

namespace halvik {

namespace fs = std::filesystem;
using nlohmann::json;

void GuiOperationTable::add(const std::string& name, GuiOperation operation) {
  operations_[name] = std::move(operation);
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
      write_config(station.path("config.cfg"), *station.settings.get());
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

}  // namespace

void register_gui_operations(GuiOperationTable& table, Station& station, GuiContext context) {
  Station* s = &station;

  table.add("pass_freq", [s](const json&) -> json { return s->freq.load(); });

  table.add("pass_max_audio_level",
            [s](const json&) -> json { return std::to_string(s->max_audio_level.load()); });

  table.add("send_log_data", [](const json&) -> json {
    auto sink = log_sink();
    return sink ? sink->send_log_data() : std::string();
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
    auto output =
        devices.inv_output_device_indices.find(static_cast<int>(config->output_device_index));
    if (output == devices.inv_output_device_indices.end())
      throw std::runtime_error("output device " + std::to_string(config->output_device_index) +
                               " is not in the device list");
    print(output->second);
    auto input =
        devices.inv_input_device_indices.find(static_cast<int>(config->input_device_index));
    if (input == devices.inv_input_device_indices.end())
      throw std::runtime_error("input device " + std::to_string(config->input_device_index) +
                               " is not in the device list");
    return json::array({config->audio_threshold.text(), devices.input_devices,
                        devices.output_devices, input->second, output->second});
  });

  table.add("update_squelch_slider_level", [s](const json& args) -> json {
    const Number value = number_argument(args, 0, "value");
    s->settings.update([&](Config& c) { c.audio_threshold = value; });
    s->squelch_level = static_cast<long long>(value.as_double());
    write_config(s->path("config.cfg"), *s->settings.get());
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
    auto view = send_tones_json(*s, tonefile, string_argument(args, 1, "key"));
    if (!view) throw std::runtime_error("the tone file " + tonefile + " cannot be opened");
    return json::array({view->sections_json, view->kelo_api_key});
  });

  table.add("receive_tones_json", [s](const json& args) -> json {
    const std::string data = string_argument(args, 0, "data");
    const std::string filename = string_argument(args, 1, "filename");
    check_below_workdir(filename, "the tone file");
    if (!receive_tones_json(*s, data, filename, string_argument(args, 2, "key")))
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
    write_config(s->path("config.cfg"), *s->settings.get());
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
    const SendResult result = mail(*s, to, subject, body, attach);
    return json::array({result.ok, result.message});
  });
}

}  // namespace halvik
