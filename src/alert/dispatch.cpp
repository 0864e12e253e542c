#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "alert/alert_worker.h"
#include "base/local_time.h"
#include "base/logger.h"
#include "base/text_form.h"
#include "redundancy/tracking_files.h"
#include "station/station.h"

namespace halvik {

namespace fs = std::filesystem;

namespace {

constexpr double kDuplicateSeconds = 60;

// Copies a recording with its times and permissions.
void copy_recording(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::last_write_time(to, fs::last_write_time(from));
  fs::permissions(to, fs::status(from).permissions());
}

// "['line 1', 'line 2']", as the log shows the lines read.
std::string bracketed_list(const std::vector<std::string>& lines) {
  std::string out = "[";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ", ";
    const char q = lines[i].find('\'') == std::string::npos ? '\'' : '"';
    out += q + lines[i] + q;
  }
  return out + "]";
}

// Removes the group's WAV when the last of those that need it lets go.
class WavRemoval {
 public:
  explicit WavRemoval(std::string path) : path_(std::move(path)) {}
  ~WavRemoval() {
    try {
      fs::remove(path_);
    } catch (const std::exception& e) {
      print_trace("removing the WAV", e);
    } catch (...) {
    }
  }
  WavRemoval(const WavRemoval&) = delete;
  WavRemoval& operator=(const WavRemoval&) = delete;

 private:
  std::string path_;
};

bool is_text_send(const std::string& when, bool before) {
  return when == "both" || when == (before ? "before record" : "after record");
}

}  // namespace

void AlertService::dispatch(const Page& page, const AlertRegistry::GroupRef& group,
                            const GroupFiles& made, std::vector<AlertEntry>& returned) {
  Clock& clock = station_.clock;
  const auto settings = station_.settings.get();
  const RedundancyState& red = parts_.redundancy;
  const double group_time = page.entry.alert_time;
  const RecordingNames& group_names = page.names;

  // From here on no page joins this group.
  AlertGroup list = station_.alerts.begin_dispatch(group);
  const auto tables = station_.tones.current();
  auto set_of = [&](const AlertEntry& entry) -> const ToneSet& {
    const auto index = tables->index_of(entry.toneset);
    if (!index)
      throw std::runtime_error("tone set " + entry.toneset + " is not in the tone tables");
    return tables->set(*index);
  };

  // A backup waits its delay, then drops the pages another station sent.
  if (red.redundant && red.redundant_delay != 0) {
    const std::string delay = std::to_string(red.redundant_delay);
    if (red.file_access == "ftp")
      print("waiting " + delay + " seconds to check remote " + red.tone_tracking_file +
            " file on " + red.ftp_server + " for " + log_form(list));
    else if (red.file_access == "local")
      print("waiting " + delay + " seconds to check local " + red.tone_tracking_file +
            " file for " + log_form(list));
    print("WAITING");
    print(double_text(clock.now()));
    wait_sec(clock, static_cast<double>(red.redundant_delay));
    print(double_text(clock.now()));
    try {
      if (red.file_access == "ftp")
        print("checking " + red.tone_tracking_file + " on " + red.ftp_server + " for " +
              log_form(list) + " at " + display_time(clock.now()));
      else if (red.file_access == "local")
        print("checking " + red.tone_tracking_file + " for " + log_form(list) + " at " +
              display_time(clock.now()));
      else
        throw std::runtime_error("no tone tracking file with file_access '" + red.file_access +
                                 "'");
      const auto lines = split_tracking_lines(parts_.read_tone_tracking());
      print(bracketed_list(lines));
      double first_time = group_time;
      for (const auto& e : list) first_time = std::min(first_time, e.alert_time);
      for (const auto& line : lines) {
        // Line by line: pages found before a bad line stay dropped.
        const ToneTrackingEntry tracked = parse_tone_tracking(line).at(0);
        for (auto it = list.begin(); it != list.end();) {
          if (it->description != tracked.description ||
              !(std::fabs(group_time - tracked.alert_time) < kDuplicateSeconds)) {
            ++it;
            continue;
          }
          print("found a duplicate for " + it->description + " at " +
                double_text(tracked.alert_time));
          double ignore_after = -1;
          if (auto index = tables->index_of(it->toneset))
            ignore_after = tables->set(*index).ignore_after;
          const double delay =
              std::max(ignore_after - red.redundant_delay + it->alert_time - first_time, 0.0);
          try {
            schedule_return(*it, delay, returned);
          } catch (const std::exception& e) {
            print_trace("reset_tones", e);
          }
          it = list.erase(it);
        }
      }
    } catch (const std::exception& e) {
      print_trace("tone tracking file", e);
      print(
          "Could not access redundant file, program will attempt to send emails just to be safe!");
    }
  }

  // The later pages get copies of the group's recordings under their own names.
  const AlertGroup members = station_.alerts.entries(group);
  if (members.size() > 1) {
    print("going to try to copy files now");
    for (size_t i = 1; i < members.size(); ++i) {
      const RecordingNames names = recording_names(members[i].description, members[i].alert_time);
      try {
        copy_recording(absolute(group_names.mp3_path()), absolute(names.mp3_path()));
      } catch (const std::exception& e) {
        print_trace("copying the MP3", e);
        print("could not copy MP3 - not found");
      }
      try {
        copy_recording(absolute(group_names.amr_path()), absolute(names.amr_path()));
      } catch (const std::exception& e) {
        print_trace("copying the AMR", e);
        print("could not copy AMR - not found");
      }
    }
  }

  // The entry's own file, else the group's, else none: its e-mail then goes
  // out without the recording and says so.
  auto attachment = [&](const std::string& own, const std::string& groups) -> std::string {
    if (exists(own)) return own;
    if (exists(groups)) return groups;
    return "";
  };
  auto send_audio = [&](const std::string& to, const std::string& subject, std::string body,
                        const std::string& own, const std::string& groups,
                        const AlertEntry& entry) {
    const std::string attach = attachment(own, groups);
    if (attach.empty()) {
      print("the recording " + own + " of " + entry.description +
            " does not exist - sending the e-mail without it");
      body += "\n\nThe recording of this page is missing.";
    }
    return parts_.mail(to, subject, body, attach,
                       "for " + tone_set_label(entry.toneset, entry.description));
  };

  // What the group still owes from the page `at` on, told when the exit asks:
  // `current` for that page, every e-mail of the pages after it.
  auto still_owed = [&](size_t at, std::string current) {
    for (size_t i = at + 1; i < list.size(); ++i)
      current += std::string(current.empty() ? "" : "; ") +
                 tone_set_label(list[i].toneset, list[i].description) + ": every e-mail";
    std::lock_guard hold(page.owed->mutex);
    page.owed->text = current.empty() ? "the end of the alert" : current;
  };
  // An audio e-mail whose recording the group's worker could not make goes
  // with the WAV in its place, and says so: a recording beats none. It never
  // counts as sent, so a backup station sends it too. Returns the ok flag of
  // the e-mail that carried the file asked for, else 0.
  // The deliveries of the page being sent that failed, for the station's page.
  std::string undelivered;
  auto not_delivered = [&undelivered](const std::string& what) {
    undelivered += (undelivered.empty() ? "" : ", ") + what;
  };
  auto send_recording = [&](const std::string& to, const std::string& subject,
                            const std::string& body, const std::string& kind, bool whole,
                            const std::string& own, const std::string& groups,
                            const RecordingNames& names, const AlertEntry& entry) {
    const bool wav_there = !attachment(names.wav_path(), group_names.wav_path()).empty();
    if (whole || !wav_there) {
      const int sent = send_audio(to, subject, body, own, groups, entry).ok;
      if (!sent) not_delivered(kind + " e-mail");
      return sent;
    }
    print("the " + kind + " of " + entry.description + " could not be made - sending as WAV file " +
          "instead of " + kind);
    if (!send_audio(to, subject,
                    body + "\n\nThe " + kind +
                        " of this page could not be made; the recording is " +
                        "attached as a WAV file.",
                    names.wav_path(), group_names.wav_path(), entry)
             .ok)
      not_delivered(kind + " e-mail (as WAV)");
    return 0;
  };

  // Held by the dispatch and by each command and upload that names the WAV
  // (keep_wav 0 only).
  std::shared_ptr<WavRemoval> wav_in_use;
  try {
    if (settings->keep_wav == 0 && exists(group_names.wav_path()))
      wav_in_use = std::make_shared<WavRemoval>(absolute(group_names.wav_path()));
  } catch (const std::exception& e) {
    print_trace("removing the WAV", e);
  }

  // Each page left to send goes out under its own name.
  const bool any_dispatched = !list.empty();
  for (size_t at = 0; at < list.size(); ++at) {
    const AlertEntry& entry = list[at];
    const ToneSet* set_ptr = nullptr;
    try {
      set_ptr = &set_of(entry);
    } catch (const std::exception& e) {
      print_trace("dispatch", e);
      continue;
    }
    const ToneSet& set = *set_ptr;
    const RecordingNames names = recording_names(entry.description, entry.alert_time);

    // Its recipients.
    std::string mp3_list, amr_list, text_list;
    try {
      const bool open =
          exclusion_window_open(set.exclude_from, set.exclude_to, local_time(clock.now()));
      mp3_list = prepare_list(set.mp3_emails, open, set.exclude_emails);
      amr_list = prepare_list(set.amr_emails, open, set.exclude_emails);
      text_list = prepare_list(set.text_emails, open, set.exclude_emails);
    } catch (const std::exception& e) {
      print_trace("recipient lists", e);
    }
    const std::string label = tone_set_label(entry.toneset, entry.description);
    const std::string mp3_kind = station_.ffmpeg ? "MP3" : "WAV";
    const std::string amr_owed =
        amr_list.empty() || !station_.ffmpeg ? "" : mail_to("AMR", amr_list);
    const std::string mp3_owed = mp3_list.empty() ? "" : mail_to(mp3_kind, mp3_list);
    if (mp3_owed.empty() || amr_owed.empty())
      still_owed(at,
                 mp3_owed.empty() && amr_owed.empty() ? "" : label + ": " + mp3_owed + amr_owed);
    else
      still_owed(at, label + ": " + mp3_owed + ", " + amr_owed);
    // Its subject and body.
    std::string body = fill_body(set.email_body, entry.description, names, entry.alert_time);
    const std::string subject =
        fill_subject(set.email_subject, entry.description, entry.alert_time);

    // The Kelo audio post waits for its prealert's id on a worker of its own.
    const std::shared_future<std::string> prealert = take_prealert(entry);
    try {
      if (!settings->kelo_api_key.empty() && !set.kelo_tone_id.empty())
        workers_.start("Kelo_audioalert",
                       [self = shared_from_this(), id = set.kelo_tone_id, group_time,
                        mp3 = absolute(names.mp3_path()), key = settings->kelo_api_key, prealert,
                        owed = deliveries_.owe(label + ": the Kelo audio alert")] {
                         self->parts_.kelo_audioalert(id, group_time, mp3, key,
                                                      prealert_id(prealert));
                       });
    } catch (const std::exception& e) {
      print_trace("Kelo_audioalert", e);
    }
    // The entry, with its prealert id when that came back already.
    print("entry");
    AlertEntry shown = entry;
    if (prealert.valid() && prealert.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      shown.prealert_id = prealert_id(prealert);
    print(log_form(shown));
    // The tone set returns to detection after ignore_after.
    try {
      schedule_return(entry, set.ignore_after != -1 ? set.ignore_after : 0, returned);
    } catch (const std::exception& e) {
      print_trace("reset_tones", e);
      station_.tones.restore(entry.toneset);
    }
    // Which station sends; a backup signs the body.
    if (red.redundant && red.redundant_delay == 0) {
      print("I am primary, did not check remote file, attempting to send emails at " +
            display_time(clock.now()));
    } else if (red.redundant) {
      print("sending from backup with delay = " + std::to_string(red.redundant_delay) + " at " +
            display_time(clock.now()));
      body += "\nSent from " + red.redundant_instance_alias +
              " Halvik with delay = " + std::to_string(red.redundant_delay);
    }
    // The MP3 e-mail.
    int mp3_sent = 0;
    undelivered.clear();
    try {
      if (mp3_list.empty()) {
        mp3_sent = 1;
      } else if (station_.ffmpeg) {
        mp3_sent = send_recording(mp3_list, subject, body, "MP3", made.mp3, names.mp3_path(),
                                  group_names.mp3_path(), names, entry);
      } else {
        print("ffmpeg not found, sending as WAV file instead of mp3");
        if (!send_audio(mp3_list, subject, body, names.wav_path(), group_names.wav_path(), entry)
                 .ok)
          not_delivered("WAV e-mail");
      }
    } catch (const std::exception& e) {
      print_trace("MP3 e-mail", e);
      not_delivered("MP3 e-mail");
    }
    still_owed(at, amr_owed.empty() ? "" : label + ": " + amr_owed);
    // The AMR e-mail; without ffmpeg the station's own encoder made the AMR.
    int amr_sent = 0;
    try {
      if (amr_list.empty())
        amr_sent = 1;
      else
        amr_sent = send_recording(amr_list, subject, body, "AMR", made.amr, names.amr_path(),
                                  group_names.amr_path(), names, entry);
    } catch (const std::exception& e) {
      print_trace("AMR e-mail", e);
      not_delivered("AMR e-mail");
    }
    still_owed(at, "");
    station_.alerts.note_outcome(
        entry,
        undelivered.empty() ? PageRecord::State::delivered : PageRecord::State::not_delivered,
        undelivered);
    // The post-e-mail command; one that names the WAV holds it until it has ended.
    try {
      if (!set.post_email_command.empty()) {
        std::function<void()> ended;
        if (wav_in_use && set.post_email_command.find("[wav]") != std::string::npos)
          ended = [hold = wav_in_use] {};
        parts_.start_shell(
            fill_command(set.post_email_command, entry.description, names, group_time),
            std::move(ended));
      }
    } catch (const std::exception& e) {
      print_trace("post_email_command", e);
    }
    // The late text e-mail.
    try {
      if (!text_list.empty() &&
          (red.redundant_delay != 0 || is_text_send(set.text_email_send, false)))
        workers_.start("late text e-mail",
                       [self = shared_from_this(), text_list, subject, body, about = "for " + label,
                        owed = deliveries_.owe(label + ": " + mail_to("text", text_list))] {
                         self->parts_.mail(text_list, subject, body, "", about);
                       });
    } catch (const std::exception& e) {
      print_trace("late text e-mail", e);
    }
    // A page whose recordings went out is written to the tone tracking file.
    if (red.redundant && mp3_sent == 1 && amr_sent == 1 &&
        (red.file_access == "ftp" || red.file_access == "local")) {
      const std::string line =
          tone_tracking_line(entry.description, group_time, red.redundant_delay);
      try {
        parts_.append_tone_tracking(line);
        if (red.file_access == "ftp")
          print("successfully updated " + red.tone_tracking_file + " on " + red.ftp_server +
                " with " + entry.description + " at " + display_time(clock.now()));
        else
          print("successfully updated " + red.tone_tracking_file + " with " + entry.description +
                " at " + display_time(clock.now()));
      } catch (const std::exception& e) {
        print_trace("tone tracking file", e);
        if (red.file_access == "ftp")
          print("could not update " + red.tone_tracking_file + " on " + red.ftp_server + " with " +
                entry.description);
        else
          print("could not update " + red.tone_tracking_file + " with " + entry.description +
                " at " + display_time(clock.now()));
      }
    }
  }

  // The upload: each page's MP3, or the WAV in place of MP3s that could
  // not be made (once), as the e-mails did.
  if (!settings->upload_ftp_server.empty() && !settings->upload_ftp_username.empty() &&
      !settings->upload_ftp_password.empty() && any_dispatched) {
    print("FTP UPLOAD STARTS HERE");
    std::vector<std::string> files;
    const std::string wav = absolute(group_names.wav_path());
    bool wav_listed = false;
    for (const auto& entry : station_.alerts.entries(group)) {
      const std::string mp3 = recording_names(entry.description, entry.alert_time).mp3_path();
      if (made.mp3 || !exists(group_names.wav_path())) {
        files.push_back(absolute(mp3));
      } else if (!wav_listed) {
        files.push_back(wav);
        wav_listed = true;
      }
    }
    const bool ftp = settings->upload_ftp_port == 21;
    std::string uploaded;
    for (const auto& file : files) uploaded += " " + fs::path(file).filename().string();
    detach(ftp ? "uploadFTP" : "uploadSFTP",
           [self = shared_from_this(), ftp, server = settings->upload_ftp_server,
            user = settings->upload_ftp_username, password = settings->upload_ftp_password, files,
            remote = settings->upload_ftp_remote_path, hold = wav_listed ? wav_in_use : nullptr,
            owed = deliveries_.owe("the upload to " + settings->upload_ftp_server + " of" +
                                   uploaded)] {
             (ftp ? self->parts_.upload_ftp : self->parts_.upload_sftp)(server, user, password,
                                                                        files, remote);
           });
  }

  // The WAV goes once the e-mails are out and the commands and the upload
  // that name it have ended: the last of them to let go removes it.
  wav_in_use.reset();

  // A page dropped as a duplicate leaves no prealert behind.
  for (const auto& entry : members) take_prealert(entry);
  print("RETURNING AND REMOVING STUFF HERE at " + double_text(clock.now()));
  try {
    if (!station_.alerts.remove(group)) {
      print("alert_list_local:  " + log_form(station_.alerts.entries(group)));
      print("the alert group was no longer in alert_list");
    }
  } catch (const std::exception& e) {
    print_trace("removing the alert group", e);
  }
  print("alert_list:  " + station_.alerts.log_form());
}

}  // namespace halvik
