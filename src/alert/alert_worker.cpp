#include "alert/alert_worker.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <string>
#include <system_error>

#include "audio/audio_decode.h"
#include "audio/record.h"
#include "base/local_time.h"
#include "base/logger.h"
#include "base/text.h"
#include "station/station.h"

namespace halvik {

namespace fs = std::filesystem;

std::shared_ptr<AlertService> AlertService::create(Station& station, AlertParts parts) {
  return std::shared_ptr<AlertService>(new AlertService(station, std::move(parts)));
}

std::string AlertService::absolute(const std::string& relative) const {
  return (station_.workdir / fs::path(relative).lexically_normal()).string();
}

bool AlertService::exists(const std::string& relative) const {
  std::error_code ec;
  return fs::is_regular_file(absolute(relative), ec);
}

void AlertService::detach(const std::string& name, std::function<void()> job) {
  try {
    workers_.start(name, std::move(job));
  } catch (const std::exception& e) {
    print_trace("starting " + name, e);
  }
}

void AlertService::close_recordings() {
  std::lock_guard hold(audio_mutex_);
  closing_ = true;
}

bool AlertService::finish_deliveries(double seconds) {
  const double deadline = station_.clock.now() + seconds;
  auto owed = deliveries_.owed();
  if (owed.empty()) return true;
  std::string waiting;
  for (const auto& what : owed) waiting += (waiting.empty() ? "" : "; ") + what;
  print("waiting up to " + std::to_string(std::lround(seconds)) +
        " seconds for the running alerts to finish their deliveries: " + waiting);
  if (deliveries_.wait_until(station_.clock, deadline)) {
    print("the running alerts finished their deliveries");
    return true;
  }
  // Told one by one: each line names a page that did not reach everyone.
  for (const auto& what : deliveries_.owed())
    print("the exit cut an alert short - not delivered: " + what);
  return false;
}

void AlertService::start_alert(const std::string& toneset, const Receiver* receiver) {
  try {
    workers_.start("alert thread", [self = shared_from_this(), toneset, receiver] {
      self->alert(toneset, receiver);
    });
  } catch (const std::exception& e) {
    // No worker will ever put the tone set back: do it now.
    print_trace("starting the alert thread for " + toneset, e);
    station_.tones.restore(toneset);
  }
}

void AlertService::schedule_return(const AlertEntry& entry, double delay,
                                   std::vector<AlertEntry>& returned) {
  returned.push_back(entry);
  const Number wait = Number(delay);
  workers_.start("reset_tones", [self = shared_from_this(), wait, name = entry.toneset] {
    self->parts_.reset_tones(wait, name);
  });
}

void AlertService::alert(const std::string& toneset, const Receiver* receiver) {
  Page page;
  page.receiver = receiver;
  page.owed->toneset = toneset;
  // Owed from the start: an exit during the prealert waits for this page too.
  // A page that joins a group is owed by the group's worker from then on.
  const auto owed = deliveries_.owe([self = shared_from_this(), state = page.owed] {
    std::lock_guard hold(state->mutex);
    if (!state->text.empty()) return state->text;
    std::string pages;
    if (state->group)
      for (const auto& entry : self->station_.alerts.entries(state->group))
        pages += (pages.empty() ? "" : ", ") + tone_set_label(entry.toneset, entry.description);
    if (pages.empty()) pages = "tone set " + state->toneset;
    return pages + ": the recording and every e-mail";
  });
  take_up_page(toneset, page);
  if (!page.resolved) return;
  station_.health.on_page(toneset, page.entry.alert_time);
  station_.metrics.page_recognised(toneset);
  send_page_events(page);
  run_alert_command(page);
  send_early_text_mail(page);
  const auto registration = station_.alerts.register_page(page.entry, station_.clock.now());
  if (registration.joined) return;
  station_.metrics.alert_started();
  {
    std::lock_guard hold(page.owed->mutex);
    page.owed->group = registration.group;
  }
  group_worker(page, registration.group);
}

// A tone set the tables no longer hold leaves the page unresolved: the
// worker then ends without a group.
void AlertService::take_up_page(const std::string& toneset, Page& page) {
  const auto settings = station_.settings.get();
  try {
    page.entry.alert_time = station_.clock.now();
    page.entry.toneset = toneset;
    if (page.receiver) page.entry.receiver = page.receiver->name();
    const auto tables = station_.tones.current();
    const auto index = tables->index_of(toneset);
    if (!index) throw std::runtime_error("tone set " + toneset + " is not in the tone tables");
    page.index = static_cast<long long>(*index);
    page.set = tables->set(*index);
    page.entry.description = page.set.description;
    page.resolved = true;
    page.subject =
        fill_subject(page.set.email_subject, page.set.description, page.entry.alert_time);
    page.names = recording_names(page.set.description, page.entry.alert_time);
    page.body =
        fill_body(page.set.email_body, page.set.description, page.names, page.entry.alert_time) +
        heard_on_line(page.entry.receiver);
    // The detector took it out at the match already; this keeps it out
    // whoever started the worker.
    tables->suppress(toneset);
    if (!settings->kelo_api_key.empty() && !page.set.kelo_tone_id.empty())
      post_prealert(page, settings->kelo_api_key);
  } catch (const std::exception& e) {
    print_trace("alert", e);
  }
}

// The status line goes with the command: both tell those at the station
// that a page came in.
void AlertService::run_alert_command(const Page& page) {
  try {
    if (!page.set.alert_command.empty())
      parts_.start_shell(fill_command(page.set.alert_command, page.set.description, page.names,
                                      page.entry.alert_time),
                         nullptr);
    station_.write_status_line(page.set.description + " page received at " +
                               display_time(station_.clock.now()) + "\n");
  } catch (const std::exception& e) {
    print_trace("alert_command", e);
  }
}

// Before the recording only on a primary or stand-alone station: a backup
// waits to learn whether its primary sent the page.
void AlertService::send_early_text_mail(const Page& page) {
  try {
    const auto& set = page.set;
    if (!set.text_emails.empty() && parts_.redundancy.redundant_delay == 0 &&
        text_mail_due(set.text_email_send, true)) {
      const bool open =
          exclusion_window_open(set.exclude_from, set.exclude_to, local_time(station_.clock.now()));
      const std::string list = prepare_list(set.text_emails, open, set.exclude_emails);
      print(set.text_emails);
      print(list);
      print(std::to_string(parts_.redundancy.redundant_delay));
      print(set.text_email_send);
      if (!list.empty())
        detach(
            "early text e-mail",
            text_mail_job(page.entry.toneset, tone_set_label(page.entry.toneset, set.description),
                          list, page.subject, page.body));
    }
  } catch (const std::exception& e) {
    print_trace("early text e-mail", e);
  }
}

void AlertService::send_page_events(const Page& page) {
  try {
    for (auto& target : station_.channels.wanting(page.entry.toneset, kPageEvent)) {
      OutgoingEvent event;
      event.target = std::move(target);
      event.event = std::string(kPageEvent);
      event.page = {"",
                    station_.settings.get()->instance_id,
                    page.entry.toneset,
                    page.set.description,
                    page.entry.alert_time,
                    page.entry.receiver};
      event.title = page.subject;
      event.body = page.body;
      detach("page event", [self = shared_from_this(), event] { self->outbox_.event(event); });
    }
  } catch (const std::exception& e) {
    print_trace("page events", e);
  }
}

std::function<void()> AlertService::text_mail_job(const std::string& toneset,
                                                  const std::string& label, const std::string& list,
                                                  const std::string& subject,
                                                  const std::string& body) {
  return [self = shared_from_this(), list, subject, body, label, toneset,
          owed = deliveries_.owe(label + ": " + mail_to("text", list))] {
    self->outbox_.mail({toneset, "Text", list, subject, body, "", "for " + label});
  };
}

void AlertService::post_prealert(const Page& page, const std::string& api_key) {
  // Beside the recording, not before it: a service that is slow or silent
  // must not cost the voice message that follows the tones.
  auto id = std::make_shared<std::promise<std::string>>();
  {
    std::lock_guard hold(prealerts_mutex_);
    prealerts_[{page.entry.toneset, page.entry.alert_time}] = id->get_future().share();
  }
  detach("Kelo_prealert", [self = shared_from_this(), id, tone_id = page.set.kelo_tone_id,
                           alert_time = page.entry.alert_time, api_key] {
    std::string result;
    try {
      result = self->parts_.kelo_prealert(tone_id, alert_time, api_key);
    } catch (const std::exception& e) {
      print_trace("Kelo_prealert", e);
    }
    id->set_value(result);
  });
}

std::shared_future<std::string> AlertService::take_prealert(const AlertEntry& entry) {
  std::lock_guard hold(prealerts_mutex_);
  const auto found = prealerts_.find({entry.toneset, entry.alert_time});
  if (found == prealerts_.end()) return {};
  auto id = std::move(found->second);
  prealerts_.erase(found);
  return id;
}

std::string AlertService::prealert_id(const std::shared_future<std::string>& id) {
  if (!id.valid()) return "";
  try {
    return id.get();
  } catch (const std::exception& e) {
    // The prealert's worker never ran (no thread): the audio goes without an id.
    print_trace("Kelo_prealert", e);
    return "";
  }
}

void AlertService::group_worker(Page& page, const AlertRegistry::GroupRef& group) {
  // Entries whose tone set was scheduled back into detection.
  std::vector<AlertEntry> returned;
  try {
    const GroupFiles files = record_group(page, group);
    dispatch(page, group, files, returned);
  } catch (const std::exception& e) {
    print_trace("alert thread", e);
    outer_failure(group, returned);
  }
}

void AlertService::outer_failure(const AlertRegistry::GroupRef& group,
                                 std::vector<AlertEntry>& returned) {
  try {
    const AlertGroup entries = station_.alerts.begin_dispatch(group);
    for (const auto& entry : entries) take_prealert(entry);
    print("something went wrong in alert thread - removing alert_list_local:  " +
          log_form(entries));
    // Every page taken out of detection comes back, whatever failed.
    const auto tables = station_.tones.current();
    for (const auto& entry : entries) {
      station_.alerts.note_outcome(entry, PageRecord::State::not_delivered,
                                   "the alert failed; the log says why", true);
      if (std::find(returned.begin(), returned.end(), entry) != returned.end()) continue;
      double delay = 0;
      if (auto index = tables->index_of(entry.toneset)) {
        const double ignore_after = tables->set(*index).ignore_after;
        delay = ignore_after != -1 ? ignore_after : 0;
      }
      try {
        schedule_return(entry, delay, returned);
      } catch (const std::exception& e) {
        print_trace("reset_tones", e);
        station_.tones.restore(entry.toneset);
      }
    }
    station_.alerts.remove(group);
  } catch (const std::exception& e) {
    print_trace("removing the alert group", e);
  }
}

AlertService::GroupFiles AlertService::record_group(const Page& page,
                                                    const AlertRegistry::GroupRef& group) {
  const auto settings = station_.settings.get();
  RecordingPlan plan;
  plan.description = page.set.description;
  plan.alert_time = page.entry.alert_time;
  plan.record_delay = page.set.record_delay;
  plan.record_seconds = page.set.record_seconds;
  plan.release_time = page.set.release_time;
  plan.playback = page.set.playback_during_record == 1;
  plan.toneset_index = page.index;
  plan.audio_threshold = settings->audio_threshold.as_double();
  plan.audio_channel = settings->audio_channel;
  // A receiver's recording: its own channel, already split from the others,
  // at its own threshold.
  AudioBackend* audio = station_.audio.get();
  if (page.receiver) {
    plan.audio_threshold = page.receiver->audio_threshold(*settings);
    plan.audio_channel = "mono";
    audio = page.receiver->audio.get();
  }

  // A recording that fails leaves no WAV; dispatch then sends every page
  // without the recording and says so, rather than dropping the page.
  std::unique_ptr<RecordingStream> stream;
  try {
    std::lock_guard hold(audio_mutex_);
    if (closing_) throw AudioError("the station is closing");
    if (!audio) throw AudioError("no audio source to record from");
    stream = audio->open_recording(channels_for(plan.audio_channel), kRecordFrames);
  } catch (const std::exception& e) {
    print_trace("opening the recording stream", e);
    print("delay timer " + plan.description + " " + display_time(station_.clock.now()));
    print("recording failed for " + plan.description + " - the pages of this alert go out " +
          "without the recording");
    return {};
  }

  std::vector<int16_t> mono;
  bool recorded = false;
  double recording_ended = 0;
  try {
    AlertRecorder::Group watch;
    watch.pages = [this, &group] { return station_.alerts.page_count(group); };
    watch.close = [this, &group](size_t pages) {
      return station_.alerts.close_after_recording(group, pages);
    };
    watch.record_seconds = [this, &group] {
      const auto tables = station_.tones.current();
      double longest = 0;
      for (const auto& entry : station_.alerts.entries(group))
        if (const auto index = tables->index_of(entry.toneset))
          longest = std::max(longest, tables->set(*index).record_seconds);
      return longest;
    };
    AlertRecorder recorder(*stream, station_.clock, playback_token, std::move(watch));
    recorder.restart_and_delay(plan);
    mono = recorder.record(plan);
    recording_ended = station_.clock.now();
    recorded = true;
  } catch (const std::exception& e) {
    print_trace("alert recording", e);
    playback_token.store(kNoPlayback);
  }
  stream.reset();
  if (!recorded) {
    print("recording failed for " + plan.description + " - the pages of this alert go out " +
          "without the recording");
    return {};
  }
  try {
    print(page.names.wav_path());
    write_wav_file(absolute(page.names.wav_path()), mono, 1);
    print("done writing WAV " + plan.description + " " + display_time(station_.clock.now()));
  } catch (const std::exception& e) {
    print_trace("writing the WAV", e);
    return {};
  }
  GroupFiles files;
  if (station_.ffmpeg) {
    try {
      files = convert(page, mono);
    } catch (const std::exception& e) {
      print_trace("converting the recording", e);
    }
  } else {
    // Phones that take AMR only still get the message.
    const std::string failure = encode_amr(absolute(page.names.amr_path()), mono);
    files.amr = failure.empty();
    if (files.amr)
      print("AMR made by the station's own encoder (ffmpeg not found): " + page.names.amr_path());
    else
      print("AMR creation failed for " + plan.description + " - " + failure);
  }
  files.duration_s = static_cast<double>(mono.size()) / kSampleRate;
  files.ended = recording_ended;
  return files;
}

namespace {

// How the AMR came about, told in the log after the MP3's line.
struct AmrOutcome {
  int ffmpeg_status = 0;
  std::string ffmpeg_end_time;
  std::string ffmpeg_failure;  // "" when ffmpeg made it
  std::string encoding_failure;
};

// A program's messages on one log line.
std::string one_line(const std::string& messages) {
  std::string out;
  for (const auto line : split_lines(messages)) {
    const std::string_view text = trim_start(line);
    if (text.empty()) continue;
    if (!out.empty()) out += " | ";
    out += text;
  }
  return out;
}

// Runs one ffmpeg conversion into `output`: "" when it made a recording,
// else why not. Only a run that ended well and left a file with sound in it
// counts: a bad bit rate makes ffmpeg stop with an empty file in place, which
// must never go out as a recording. What a failed run left is removed.
std::string run_conversion(const AlertParts& parts, const std::vector<std::string>& argv,
                           const std::string& output) {
  std::error_code ec;
  const bool was_there = fs::exists(output, ec);
  const ProgramEnd end = parts.run_and_wait(argv);
  const auto size = fs::file_size(output, ec);
  std::string why;
  if (end.status == -1)
    why = "ffmpeg could not be started or was killed";
  else if (end.status != 0)
    why = "ffmpeg ended with status " + std::to_string(end.status);
  else if (ec)
    why = "ffmpeg wrote no file";
  else if (size == 0)
    why = "ffmpeg wrote an empty file";
  else
    return "";
  if (!was_there) fs::remove(output, ec);
  const std::string said = one_line(end.messages);
  return said.empty() ? why : why + ": " + said;
}

// ffmpeg's arguments ahead of each conversion: no reading of the station's
// input (a child must never take its terminal), and only error messages, so
// that they name what went wrong.
const std::vector<std::string> kFfmpegStart = {"ffmpeg",    "-nostdin", "-hide_banner",
                                               "-loglevel", "error",    "-n"};

std::vector<std::string> ffmpeg_args(std::initializer_list<std::string> rest) {
  std::vector<std::string> argv = kFfmpegStart;
  argv.insert(argv.end(), rest);
  return argv;
}

}  // namespace

std::string AlertService::encode_amr(const std::string& amr_path,
                                     const std::vector<int16_t>& mono) {
  try {
    parts_.encode_amr(amr_path, mono);
    std::error_code ec;
    const auto size = fs::file_size(amr_path, ec);
    if (ec) return "the AMR encoder wrote no file";
    if (size == 0) return "the AMR encoder wrote an empty file";
    return "";
  } catch (const std::exception& e) {
    print_trace("AMR encoding", e);
    return e.what();
  }
}

AlertService::GroupFiles AlertService::convert(const Page& page, const std::vector<int16_t>& mono) {
  const auto settings = station_.settings.get();
  const std::string& description = page.set.description;
  const std::string wav = absolute(page.names.wav_path());
  const std::string amr = absolute(page.names.amr_path());
  const std::string mp3 = absolute(page.names.mp3_path());
  // The AMR is made beside the MP3, not after it: the MP3 e-mail waits for
  // both, and each ffmpeg run spends much of its time starting up.
  auto amr_outcome = std::async(std::launch::async, [&] {
    AmrOutcome outcome;
    outcome.ffmpeg_failure = run_conversion(
        parts_, ffmpeg_args({"-i", wav, "-ac", "1", "-ar", "8000", "-ab", "10.2k", amr}), amr);
    outcome.ffmpeg_end_time = display_time(station_.clock.now());
    // ffmpeg builds without an AMR-NB encoder (Debian's among them) make no
    // file: the station then encodes it itself.
    if (!outcome.ffmpeg_failure.empty()) outcome.encoding_failure = encode_amr(amr, mono);
    return outcome;
  });
  std::string mp3_failure;
  try {
    mp3_failure =
        run_conversion(parts_, ffmpeg_args({"-i", wav, "-b:a", settings->mp3_bitrate, mp3}), mp3);
  } catch (...) {
    amr_outcome.wait();
    throw;
  }
  GroupFiles files;
  files.mp3 = mp3_failure.empty();
  if (files.mp3)
    print("done converting to MP3 " + description + " " + display_time(station_.clock.now()));
  else
    print("MP3 conversion failed for " + description + " - " + mp3_failure);

  const AmrOutcome outcome = amr_outcome.get();
  if (outcome.ffmpeg_failure.empty()) {
    print("done converting to AMR " + description + " " + outcome.ffmpeg_end_time);
    print("AMR made by ffmpeg: " + page.names.amr_path());
    files.amr = true;
    return files;
  }
  print("ffmpeg made no AMR for " + description + " - " + outcome.ffmpeg_failure);
  files.amr = outcome.encoding_failure.empty();
  if (files.amr)
    print("AMR made by the station's own encoder (ffmpeg made none): " + page.names.amr_path());
  else
    print("AMR creation failed for " + description + " - " + outcome.encoding_failure);
  return files;
}

}  // namespace halvik
