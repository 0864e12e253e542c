#include "app/startup.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "alert/alert_worker.h"
#include "alert/health_notices.h"
#include "app/descriptor_limit.h"
#include "app/housekeeping.h"
#include "app/main_loop.h"
#include "app/shutdown.h"
#include "audio/amr_encoder.h"
#include "audio/audio_devices.h"
#include "audio/file_audio.h"
#include "audio/portaudio_backend.h"
#include "audio/raw_stream_input.h"
#include "base/config.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/process.h"
#include "base/text_form.h"
#include "detect/short_tone_detector.h"
#include "detect/tone_detector.h"
#include "notify/kelo_client.h"
#include "notify/mail.h"
#include "notify/upload.h"
#include "redundancy/instance_watch.h"
#include "redundancy/redundancy_state.h"
#include "redundancy/startup_clearing.h"
#include "redundancy/tone_tracking_access.h"
#include "station/detection_stream.h"
#include "station/device_operations.h"
#include "station/receiver_detection.h"
#include "station/receivers_config.h"
#include "station/station.h"
#include "station/tone_reload.h"
#include "tonesource/remote_tones.h"
#include "webgui/desktop.h"
#include "webgui/gui_operations.h"
#include "webgui/gui_start.h"
#include "webgui/main_loop_tasks.h"
#include "webgui/port_probe.h"

namespace halvik {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> stop_requested{false};

extern "C" void request_stop(int) {
  stop_requested = true;
}

void install_stop_signals() {
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal or peer must not kill the station.
  signal(SIGPIPE, SIG_IGN);
}

// Is ffmpeg there and working? Without it recordings go out as WAV only.
bool probe_ffmpeg(ProcessRunner& processes) {
  bool found = processes.run_and_wait({"ffmpeg", "-version"}) == 0;
  print(found ? "FFMPEG FOUND" : "FFMPEG NOT FOUND");
  return found;
}

// The alert workers' parts: the station's real transports, processes and files.
// The deliveries a stopped or killed station left are resumed; nothing is
// delivered before the alert path exists, so none is lost meanwhile.
void resume_outbox(Station& station) {
  try {
    const OutboxLoad load = station.outbox.load();
    if (load.pending)
      print("outbox: " + std::to_string(load.pending) +
            " pending deliveries from before the start will be tried again");
  } catch (const std::exception& e) {
    print_trace("outbox", e);
    station.add_notice("the outbox in " + station.outbox.folder().string() + " cannot be used (" +
                       e.what() + "): deliveries that fail are not tried again");
  }
}

AlertParts alert_parts(Station& station) {
  AlertParts parts;
  parts.mail = [&station](const std::string& to, const std::string& subject,
                          const std::string& body, const std::string& attach,
                          const std::string& about, const std::string& message_id) {
    return mail(station.mail_context(), to, subject, body, attach, about, message_id);
  };
  parts.run_and_wait = [&station](const std::vector<std::string>& argv) {
    return run_to_end(station.processes, argv);
  };
  parts.reset_tones = [&station](Number delay, const std::string& toneset) {
    reset_tones(station, delay, toneset);
  };
  parts.kelo_prealert = [&station](const std::string& tone_id, double alert_time,
                                   const std::string& api_key) {
    return Kelo_prealert(station.kelo_endpoint, tone_id, alert_time, api_key);
  };
  parts.kelo_audioalert = [&station](const std::string& tone_id, double alert_time,
                                     const std::string& mp3_path, const std::string& api_key,
                                     const std::string& prealert_id) {
    return Kelo_audioalert(station.kelo_endpoint, tone_id, alert_time, mp3_path, api_key,
                           prealert_id, station.clock) == kKeloAudioSent;
  };
  parts.upload_ftp = [&station](const std::string& server, const std::string& user,
                                const std::string& password, const std::vector<std::string>& files,
                                const std::string& remote_path) {
    return uploadFTP(station.workdir, server, user, password, files, remote_path);
  };
  parts.upload_sftp = [&station](const std::string& server, const std::string& user,
                                 const std::string& password, const std::vector<std::string>& files,
                                 const std::string& remote_path) {
    return uploadSFTP(station.workdir, server, user, password, files, remote_path);
  };
  parts.redundancy = station.redundancy_state();
  auto tracking_file = [&station] {
    auto file = open_tone_tracking_file(station.workdir, station.redundancy_state());
    if (!file) throw std::runtime_error("no tone tracking file with this file_access");
    return file;
  };
  parts.read_tone_tracking = [tracking_file] { return tracking_file()->read_all(); };
  parts.append_tone_tracking = [tracking_file](const std::string& line) {
    tracking_file()->append(line);
  };
  parts.start_shell = [&station](const std::string& command, std::function<void()> ended) {
    station.processes.start_shell(command, std::move(ended));
  };
  parts.encode_amr = [](const std::string& amr_path, std::span<const int16_t> mono) {
    write_amr_file(amr_path, mono);
  };
  return parts;
}

// With --audio-file there is no sound card: the file stands in for the input
// and output device under the configured numbers, so the GUI shows what the
// station listens to.
// The receivers of receivers.cfg that can run, each problem told on a line of
// its own; none without the file.
std::vector<std::unique_ptr<Receiver>> start_receivers_config(Station& station) {
  const std::optional<ReceiversRead> read = read_receivers_file(station.workdir);
  if (!read) return {};
  for (const std::string& problem : read->problems) print(problem);
  if (read->receivers.empty()) return {};
  std::vector<DeviceInfo> devices;
  bool uses_devices = false;
  for (const ReceiverConfig& config : read->receivers)
    uses_devices = uses_devices || config.input.kind == ReceiverInput::Kind::device;
  if (uses_devices) {
    try {
      devices = list_portaudio_devices();
    } catch (...) {
      print_trace("listing the sound devices for receivers.cfg", std::current_exception());
    }
  }
  ReceiverSourceParts parts;
  parts.device_exists = [&devices](int device) {
    return device >= 0 && static_cast<size_t>(device) < devices.size() &&
           devices[static_cast<size_t>(device)].max_input_channels > 0;
  };
  parts.device = [&station](int device) -> std::shared_ptr<AudioBackend> {
    return std::make_shared<PortAudioBackend>(station.devices, station.clock, device);
  };
  parts.file = [&station](const fs::path& file) -> std::shared_ptr<AudioBackend> {
    return std::make_shared<FileAudioBackend>(file, station.clock, station.processes);
  };
  parts.raw = [](const RawStreamOrigin& origin) -> std::shared_ptr<AudioBackend> {
    return std::make_shared<RawStreamBackend>(origin);
  };
  ReceiversMade made = make_receivers(read->receivers, parts, station.clock.now());
  for (const std::string& problem : made.problems) print(problem);
  for (const auto& receiver : made.receivers)
    print("Receiver " + receiver->name() + ": input " + receiver->config.input.text +
          (receiver->config.channel == "mono" ? "" : ", " + receiver->config.channel + " channel"));
  if (made.receivers.empty())
    print("No receiver of receivers.cfg can run - listening to the input of config.cfg");
  return std::move(made.receivers);
}

void describe_file_audio(Station& station, const std::string& audio_file) {
  const std::string name = "audio file " + fs::path(audio_file).filename().string();
  const auto config = station.settings.get();
  const int input = static_cast<int>(config->input_device_index);
  const int output = static_cast<int>(config->output_device_index);
  AudioDevices& d = station.devices;
  d.input_devices = {name};
  d.output_devices = {name};
  d.input_device_indices = {{name, input}};
  d.output_device_indices = {{name, output}};
  d.inv_input_device_indices = {{input, name}};
  d.inv_output_device_indices = {{output, name}};
  d.input_device = input;
  d.output_device = output;
}

}  // namespace

int run_station(const CommandLine& command_line) {
  // Libraries are linked in; nothing to load at run time.
  print("STARTING IMPORTS");
  print("DONE IMPORTING");
  install_stop_signals();
  if (const auto problem = raise_descriptor_limit()) print(*problem);

  // The station works in its working directory, wherever it was started
  // from: the recordings' names that commands, e-mail bodies and the log
  // show (./audio/...) are relative to it. A relative --audio-file still
  // means the file as seen from where the station was started.
  const std::string audio_file =
      command_line.audio_file.empty() ? "" : fs::absolute(command_line.audio_file).string();
  const fs::path asked =
      command_line.workdir.empty() ? fs::path(".") : fs::path(command_line.workdir);
  std::error_code cwd_error;
  fs::create_directories(asked, cwd_error);
  fs::path workdir;
  if (!cwd_error) workdir = fs::canonical(asked, cwd_error);
  if (!cwd_error) fs::current_path(workdir, cwd_error);
  if (cwd_error) {
    print("cannot work in the folder " + asked.string() + ": " + cwd_error.message());
    return 1;
  }
  Station station(workdir);
  // Version from the executable's name.
  station.version = version_from_program(command_line.program);
  station.metrics.build_info(HALVIK_VERSION);
  // The Kelo endpoint, fixed for the life of the process.
  station.kelo_endpoint = kelo_endpoint_for_version(station.version);
  // The hidden error window: display mode when a desktop display is there.
  std::unique_ptr<Desktop> desktop = Desktop::open();
  station.display_mode = desktop != nullptr;
  if (desktop)
    station.set_error_box_hook(
        [d = desktop.get()](const std::string& title, const std::string& text) {
          d->error_box(title, text);
        });
  // A sound device problem: the error window for 2 s in display mode; the
  // line is printed (and logged) in both modes.
  auto audio_failure = [&](AudioFailure failure) {
    const AudioFailureText text = audio_failure_text(failure);
    print(text.printed_line);
    if (desktop) desktop->display_error(std::string(kAudioErrorTitle), text.window_text);
    exit_station(station, 1);
  };
  // The GUI's readings start from zero.
  station.freq = 0;
  station.max_audio_level = 0;
  station.squelch_level = 0;

  // The folders for logs and recordings.
  for (const char* dir : {"logfiles", "audio"}) {
    std::error_code ec;
    fs::create_directories(station.path(dir), ec);
    if (ec) {
      print(std::string("cannot create the folder ") + dir + " in " + station.workdir.string() +
            ": " + ec.message());
      return 1;
    }
  }

  // The log sink.
  auto logger = std::make_shared<Logger>(station.workdir, station.clock);
  station.log = logger;
  install_log_sink(logger);
  print("Version: " + station.version);
  // A folder that exists but takes no files would otherwise show first when
  // a page's recording cannot be written.
  if (auto problem = folder_write_problem(station.path("audio"))) {
    const std::string line = "the folder audio in " + station.workdir.string() +
                             " cannot be written (" + *problem +
                             "): pages will go out without their recordings";
    print(line);
    station.add_notice(line);
  }

  station.ffmpeg = probe_ffmpeg(station.processes);

  // config.cfg. Without its required keys the station cannot run.
  ConfigLoad load = station.config_file.read();
  if (load.problem) {
    print("Halvik cannot start: " + *load.problem);
    return 1;
  }
  station.settings.replace(load.config);

  // The receivers of receivers.cfg, or else the one input of config.cfg: the
  // sound devices, or the audio file listened to instead (which receivers.cfg
  // does not override: a recording is analysed as it is given).
  if (audio_file.empty())
    station.receivers = start_receivers_config(station);
  else if (fs::exists(station.path("receivers.cfg")))
    print("receivers.cfg is not read while listening to an audio file");
  if (!station.receivers.empty()) {
    // The GUI's device lists; the receivers have their own devices, so a
    // system without a usable default device still runs.
    if (select_audio_devices(station, list_portaudio_devices) == AudioFailure::none) {
      try {
        station.audio = std::make_unique<PortAudioBackend>(station.devices, station.clock);
      } catch (...) {
        print_trace("start-up, sound devices", std::current_exception());
      }
    }
  } else if (!audio_file.empty()) {
    station.audio =
        std::make_unique<FileAudioBackend>(audio_file, station.clock, station.processes);
    describe_file_audio(station, audio_file);
  } else {
    AudioFailure failure = select_audio_devices(station, list_portaudio_devices);
    if (failure == AudioFailure::none) {
      try {
        station.audio = std::make_unique<PortAudioBackend>(station.devices, station.clock);
      } catch (...) {
        print_trace("start-up, sound devices", std::current_exception());
        failure = AudioFailure::device_access;
      }
    }
    if (failure != AudioFailure::none) audio_failure(failure);
  }

  // redundant.cfg and the clearing of the shared tracking files. The
  // state is fixed from here on; workers read it without a lock.
  station.redundancy = start_redundancy(station.workdir);

  // The instance id, or an empty line.
  print(station.settings.get()->instance_id);
  // A threshold below 1 would count every block as loud.
  station.settings.update([](Config& c) {
    if (c.audio_threshold.as_double() < 1) c.audio_threshold = Number(1LL);
  });

  // The window mode, and the GUI port: the probe may raise it; the raised port is saved with
  // the next save of config.cfg.
  const std::optional<long long> gui_port =
      probe_gui_port(station.settings.get()->gui_remote_access_port);
  if (gui_port) station.settings.update([&](Config& c) { c.gui_remote_access_port = *gui_port; });
  const bool app_window = station.settings.get()->start_headless != 1;

  // The first tone load, on this thread: from Kelo when the station has
  // a key. Every reload tries the remote tone file of remote.cfg first.
  station.remote_tones = std::make_shared<RemoteToneSource>();
  updatetones(station);
  warn_duplicate_descriptions(station);
  resume_outbox(station);

  // The detection stream of the one input; receivers open their own.
  if (station.receivers.empty() && !start_audio_stream(station))
    audio_failure(AudioFailure::stream_open);

  DetectionStream stream(station);
  // Held for the life of the process: alert workers are detached and end with it.
  auto alerts = AlertService::create(station, alert_parts(station));
  // Each receiver's detection on a thread of its own, started with the main
  // loop (once the GUI hooks are fixed).
  auto receiver_detections = std::make_shared<std::vector<std::unique_ptr<ReceiverDetection>>>();
  for (const auto& receiver : station.receivers)
    receiver_detections->push_back(std::make_unique<ReceiverDetection>(
        station, *receiver, [alerts](const std::string& toneset, Receiver& heard) {
          alerts->start_alert(toneset, &heard);
        }));
  auto start_receivers = [&station, receiver_detections] {
    station.mark_workers_started();
    for (const auto& detection : *receiver_detections) detection->start();
  };
  // The orderly end: no new page once it begins; the running alerts finish
  // and their recordings close before the sound source goes.
  const std::function<void()> finish_alerts = [alerts, receiver_detections] {
    for (const auto& detection : *receiver_detections) detection->stop();
    alerts->finish_deliveries(kExitDeliverySeconds);
    alerts->close_recordings();
  };
  ToneDetector detector({station.settings, station.tones, station.clock, station.freq},
                        {.take_out_on_match = true});
  detector.on_match = [alerts](const std::string& toneset) { alerts->start_alert(toneset); };
  ShortToneDetector short_tones({station.settings, station.tones, station.clock, station.freq},
                                {.print_found_lines = true, .take_out_on_match = true});
  short_tones.on_match = detector.on_match;
  // Deliveries that failed (before a restart too) are tried again until
  // they are delivered or expire.
  std::thread([alerts] { alerts->outbox().run_retries(); }).detach();
  MainLoopParts parts;
  // Tone updates run in workers of their own: a reload may wait for active
  // alerts or for Kelo, and the loop must keep reading meanwhile. The choice
  // of source is made when the worker starts, from the current settings.
  parts.start_tone_update = [&] { std::thread([&station] { updatetones(station); }).detach(); };
  if (station.receivers.empty())
    parts.read_block = [&](std::vector<int16_t>& block) { return stream.read_block(block); };
  parts.analyse_block = [&](std::span<const int16_t> block, long long level) {
    detector.analyse(block, level);
    short_tones.analyse(block);
  };
  // Health: each block feeds the monitor; every few seconds the checks of
  // time run and what changed is told. A test_pages value that cannot be
  // read is named once (again when it changes).
  parts.watch_block = [&station](std::span<const int16_t> block, long long level) {
    const auto config = station.settings.get();
    HealthSettings settings;
    settings.stuck_audio_minutes = config->stuck_audio_minutes;
    settings.clipping_percent = config->clipping_percent;
    settings.input_lost_seconds = config->input_lost_seconds;
    settings.quiet_days = config->quiet_days;
    const bool loud = static_cast<double>(level) > config->audio_threshold.as_double();
    station.health.on_block(settings, station.clock.now(), loud, full_scale_samples(block, level),
                            block.size());
    station.metrics.block(loud);
  };
  parts.check_health = [&station,
                        notices = std::make_shared<HealthNotices>(station, alerts->outbox()),
                        reported = std::make_shared<std::string>()] {
    std::string problem;
    const HealthSettings settings = health_settings(*station.settings.get(), &problem);
    if (problem != *reported && !problem.empty())
      print("config.cfg: " + problem + " - no test page is watched");
    *reported = problem;
    station.health.tick(settings, station.clock.now());
    // A receiver's monitor watches its input; pages are the station's.
    HealthSettings input_only = settings;
    input_only.quiet_days = 0;
    input_only.test_pages.clear();
    for (const auto& receiver : station.receivers)
      receiver->health.tick(input_only, station.clock.now());
    notices->tell_changes();
  };
  parts.housekeeping = [&] { delete_old_files(station, *logger); };
  parts.heartbeat = [&] { write_heartbeat(station); };
  parts.clear_stale_alerts = [&] { clear_stale_alerts(station.alerts, station.clock); };
  // The instance watch: one run at a time, in a worker of its own.
  auto watch = std::make_shared<InstanceWatch>(
      [&station] { redundant_HVK_check(station.mail_context(), station.redundancy_state()); });
  parts.instance_watch_enabled = [&] { return station.redundancy_state().watch_enabled(); };
  parts.instance_watch_interval = [&] { return station.redundancy_state().watch_interval(); };
  parts.start_instance_watch = [watch] { watch->start(); };
  // The GUI's operations run on threads of their own; what must happen
  // between two block reads (a device change) is handed to the loop's yield.
  MainLoopTasks main_loop_tasks;
  parts.yield = [&](double seconds) { main_loop_tasks.yield(station.clock, seconds); };
  std::unique_ptr<GuiServer> gui;
  auto start_gui = [&] {
    if (!gui_port) return;
    GuiContext context;
    // The loop ends and its thread saves and closes, so nothing is closed
    // under the loop's feet.
    context.exit = [] { stop_requested = true; };
    context.main_loop = &main_loop_tasks;
    // Saved settings reload the tone sets from where they come from (Kelo or the tone file).
    context.reload_tones = [&station] { updatetones(station); };
    // A saved instance id renames the tray icon.
    context.settings_saved = [&] {
      const std::string id = station.settings.get()->instance_id;
      if (desktop && !id.empty()) desktop->set_tray_label(tray_label(id));
    };
    auto operations = std::make_shared<GuiOperationTable>();
    register_gui_operations(*operations, station, context);
    gui = start_gui_server(station, std::move(operations), find_gui_dir());
  };
  MainLoop loop(station, std::move(parts));
  loop.mark_startup_done();

  // No-display mode: the main loop runs on this thread (with the GUI
  // server only when asked for with --gui).
  if (!desktop) {
    if (command_line.gui) start_gui();
    start_receivers();
    loop.run(stop_requested);
    exit_station(station, 0, finish_alerts);
  }
  // Display mode: the tray icon's event loop runs on this thread; its setup
  // starts the GUI server and runs the main loop on a thread of its own.
  auto open_action = [&station] {
    open_default_browser(gui_start_page_url(station.settings.get()->gui_remote_access_port));
  };
  // An operator's own Halvik.ico in the working directory comes first; the
  // image shipped with the GUI pages otherwise.
  std::vector<std::filesystem::path> tray_images{station.path("Halvik.ico")};
  if (const std::filesystem::path gui_dir = find_gui_dir(); !gui_dir.empty())
    tray_images.push_back(gui_dir / "halvik-tray.png");
  desktop->create_tray(tray_label(station.settings.get()->instance_id), open_action, tray_images);
  desktop->run([&] {
    desktop->show_tray();
    start_gui();
    start_receivers();
    if (gui && app_window) {
      const std::string url = gui_start_page_url(station.settings.get()->gui_remote_access_port);
      const std::string browser = find_app_browser();
      if (!browser.empty() && ::geteuid() == 0)
        // Chromium refuses to start for root without its sandbox and would
        // end at once, leaving the operator with no window and no word why.
        print("The GUI window is not opened for root (Chromium does not run as root); open " + url +
              " in a browser");
      else if (browser.empty() || !open_app_window(browser, url))
        print("No Chrome or Chromium browser to open the GUI window; the GUI runs without one");
    }
    loop.run(stop_requested);
    desktop->stop_tray();
    exit_station(station, 0, finish_alerts);
  });
  exit_station(station, 0, finish_alerts);
}

}  // namespace halvik
