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
#include "notify/mail_message.h"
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

// Removes the group's WAV when the last of those that need it lets go,
// unless a delivery still pending in the outbox sends it: then the retry
// that delivers it removes it.
class WavRemoval {
 public:
  WavRemoval(std::string path, const Outbox& outbox) : path_(std::move(path)), outbox_(outbox) {}
  ~WavRemoval() {
    try {
      if (outbox_.needs_file(path_)) {
        print("keeping " + path_ + " until the deliveries that send it are done");
        return;
      }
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
  const Outbox& outbox_;
};

// The two recordings a page's e-mails carry, each to a list of its own.
enum class Recording { mp3, amr };

// One page of the group on its way out.
struct OutgoingPage {
  OutgoingPage(const AlertEntry& entry, const ToneSet& set)
      : entry(entry),
        set(set),
        names(recording_names(entry.description, entry.alert_time)),
        label(tone_set_label(entry.toneset, entry.description)) {}

  // What failed to go out, for the station's list of recent pages.
  void not_delivered(const std::string& what) {
    undelivered += (undelivered.empty() ? "" : ", ") + what;
  }

  const AlertEntry& entry;
  const ToneSet& set;
  const RecordingNames names;
  const std::string label;
  std::string mp3_list, amr_list, text_list;
  std::string subject, body;
  std::string undelivered;
};

}  // namespace

// The dispatch of one alert group: the state its steps share, from the pages
// still to send to the hold on the WAV.
class AlertService::Dispatch {
 public:
  Dispatch(AlertService& service, const Page& page, const AlertRegistry::GroupRef& group,
           const GroupFiles& made, std::vector<AlertEntry>& returned)
      : service_(service),
        station_(service.station_),
        parts_(service.parts_),
        clock_(station_.clock),
        settings_(station_.settings.get()),
        red_(parts_.redundancy),
        page_(page),
        group_(group),
        made_(made),
        returned_(returned),
        // From here on no page joins this group.
        list_(station_.alerts.begin_dispatch(group)),
        tables_(station_.tones.current()) {}

  void run() {
    if (red_.redundant && red_.redundant_delay != 0) drop_pages_sent_elsewhere();
    const AlertGroup members = station_.alerts.entries(group_);
    copy_recordings_to_later_pages(members);
    hold_wav_while_named();
    for (size_t at = 0; at < list_.size(); ++at) send_page(at);
    upload_recordings();
    // The WAV goes once the e-mails are out and the commands and the upload
    // that name it have ended: the last of them to let go removes it.
    wav_in_use_.reset();
    end_group(members);
  }

 private:
  // A backup station lets the primary go first: it waits its delay, then
  // drops the pages the tone tracking file shows were sent already. A file
  // it cannot read drops nothing: a page sent twice beats a page lost.
  void drop_pages_sent_elsewhere() {
    wait_for_primary();
    try {
      drop_duplicates(read_tracking_lines());
    } catch (const std::exception& e) {
      print_trace("tone tracking file", e);
      print(
          "Could not access redundant file, program will attempt to send emails just to be safe!");
    }
  }

  void wait_for_primary() {
    const std::string delay = std::to_string(red_.redundant_delay);
    if (red_.file_access == "ftp")
      print("waiting " + delay + " seconds to check remote " + red_.tone_tracking_file +
            " file on " + red_.ftp_server + " for " + log_form(list_));
    else if (red_.file_access == "local")
      print("waiting " + delay + " seconds to check local " + red_.tone_tracking_file +
            " file for " + log_form(list_));
    print("WAITING");
    print(double_text(clock_.now()));
    wait_sec(clock_, static_cast<double>(red_.redundant_delay));
    print(double_text(clock_.now()));
  }

  // Throws when the file cannot be read.
  std::vector<std::string> read_tracking_lines() {
    if (red_.file_access == "ftp")
      print("checking " + red_.tone_tracking_file + " on " + red_.ftp_server + " for " +
            log_form(list_) + " at " + display_time(clock_.now()));
    else if (red_.file_access == "local")
      print("checking " + red_.tone_tracking_file + " for " + log_form(list_) + " at " +
            display_time(clock_.now()));
    else
      throw std::runtime_error("no tone tracking file with file_access '" + red_.file_access + "'");
    const auto lines = split_tracking_lines(parts_.read_tone_tracking());
    print(bracketed_list(lines));
    return lines;
  }

  // A dropped page's tone set still comes back to detection once its
  // ignore_after has passed, counted from the page with the wait for the
  // primary included.
  void drop_duplicates(const std::vector<std::string>& lines) {
    const double group_time = page_.entry.alert_time;
    double first_time = group_time;
    for (const auto& e : list_) first_time = std::min(first_time, e.alert_time);
    for (const auto& line : lines) {
      // Line by line: pages found before a bad line stay dropped.
      const ToneTrackingEntry tracked = parse_tone_tracking(line).at(0);
      for (auto it = list_.begin(); it != list_.end();) {
        if (it->description != tracked.description ||
            !(std::fabs(group_time - tracked.alert_time) < kDuplicateSeconds)) {
          ++it;
          continue;
        }
        print("found a duplicate for " + it->description + " at " +
              double_text(tracked.alert_time));
        double ignore_after = -1;
        if (auto index = tables_->index_of(it->toneset))
          ignore_after = tables_->set(*index).ignore_after;
        const double delay =
            std::max(ignore_after - red_.redundant_delay + it->alert_time - first_time, 0.0);
        try {
          service_.schedule_return(*it, delay, returned_);
        } catch (const std::exception& e) {
          print_trace("reset_tones", e);
        }
        it = list_.erase(it);
      }
    }
  }

  // Each page's e-mails, commands and upload name its own files, so the
  // later pages get copies of the group's recordings under their names.
  void copy_recordings_to_later_pages(const AlertGroup& members) {
    if (members.size() <= 1) return;
    print("going to try to copy files now");
    const RecordingNames& from = page_.names;
    for (size_t i = 1; i < members.size(); ++i) {
      const RecordingNames to = recording_names(members[i].description, members[i].alert_time);
      copy_recording_or_say("MP3", from.mp3_path(), to.mp3_path());
      copy_recording_or_say("AMR", from.amr_path(), to.amr_path());
    }
  }

  void copy_recording_or_say(const std::string& kind, const std::string& from,
                             const std::string& to) {
    try {
      copy_recording(service_.absolute(from), service_.absolute(to));
    } catch (const std::exception& e) {
      print_trace("copying the " + kind, e);
      print("could not copy " + kind + " - not found");
    }
  }

  // With keep_wav 0 the WAV is held by the dispatch and by each command and
  // upload that names it, and goes when the last of them lets go.
  void hold_wav_while_named() {
    try {
      if (settings_->keep_wav == 0 && service_.exists(page_.names.wav_path()))
        wav_in_use_ = std::make_shared<WavRemoval>(service_.absolute(page_.names.wav_path()),
                                                   station_.outbox);
    } catch (const std::exception& e) {
      print_trace("removing the WAV", e);
    }
  }

  // Each page left to send goes out under its own name. A page whose tone
  // set left the tables is skipped: nothing says where it would go.
  void send_page(size_t at) {
    const AlertEntry& entry = list_[at];
    const ToneSet* set = nullptr;
    try {
      set = &tone_set_of(entry);
    } catch (const std::exception& e) {
      print_trace("dispatch", e);
      return;
    }
    OutgoingPage page(entry, *set);
    choose_recipients(page);
    const std::string mp3_owed = owed_recording_mail(page, Recording::mp3);
    const std::string amr_owed = owed_recording_mail(page, Recording::amr);
    tell_owed(at, page, {mp3_owed, amr_owed});
    page.body = fill_body(page.set.email_body, entry.description, page.names, entry.alert_time) +
                heard_on_line(entry.receiver);
    page.subject = fill_subject(page.set.email_subject, entry.description, entry.alert_time);
    send_recording_events(page);
    const std::shared_future<std::string> prealert = service_.take_prealert(entry);
    start_kelo_audioalert(page, prealert);
    log_entry(entry, prealert);
    return_tone_set_after_ignore_time(page);
    name_the_sending_station(page);

    const bool mp3_sent = send_recording_mail(page, Recording::mp3);
    tell_owed(at, page, {amr_owed});
    const bool amr_sent = send_recording_mail(page, Recording::amr);
    tell_owed(at, page, {});
    station_.alerts.note_outcome(
        entry,
        page.undelivered.empty() ? PageRecord::State::delivered : PageRecord::State::not_delivered,
        page.undelivered);

    run_post_email_command(page);
    send_late_text_mail(page);
    if (mp3_sent && amr_sent) write_tracking_line(page);
  }

  const ToneSet& tone_set_of(const AlertEntry& entry) const {
    const auto index = tables_->index_of(entry.toneset);
    if (!index)
      throw std::runtime_error("tone set " + entry.toneset + " is not in the tone tables");
    return tables_->set(*index);
  }

  // Lists that cannot be prepared stay empty: their e-mails are not sent.
  void choose_recipients(OutgoingPage& page) const {
    const ToneSet& set = page.set;
    try {
      const bool open =
          exclusion_window_open(set.exclude_from, set.exclude_to, local_time(clock_.now()));
      page.mp3_list = prepare_list(set.mp3_emails, open, set.exclude_emails);
      page.amr_list = prepare_list(set.amr_emails, open, set.exclude_emails);
      page.text_list = prepare_list(set.text_emails, open, set.exclude_emails);
    } catch (const std::exception& e) {
      print_trace("recipient lists", e);
    }
  }

  // How the exit names the page's e-mail of `recording` while it is owed:
  // without ffmpeg the MP3 list gets the WAV, and the AMR e-mail is named
  // only when ffmpeg is there, as the exit has always told it.
  std::string owed_recording_mail(const OutgoingPage& page, Recording recording) const {
    if (recording == Recording::mp3)
      return page.mp3_list.empty() ? "" : mail_to(station_.ffmpeg ? "MP3" : "WAV", page.mp3_list);
    return page.amr_list.empty() || !station_.ffmpeg ? "" : mail_to("AMR", page.amr_list);
  }

  // What the group still owes from the page `at` on, told when the exit asks:
  // `mails` of that page, every e-mail of the pages after it.
  void tell_owed(size_t at, const OutgoingPage& page, const std::vector<std::string>& mails) {
    std::string current;
    for (const auto& mail : mails)
      if (!mail.empty()) current += (current.empty() ? page.label + ": " : ", ") + mail;
    for (size_t i = at + 1; i < list_.size(); ++i)
      current += std::string(current.empty() ? "" : "; ") +
                 tone_set_label(list_[i].toneset, list_[i].description) + ": every e-mail";
    std::lock_guard hold(page_.owed->mutex);
    page_.owed->text = current.empty() ? "the end of the alert" : current;
  }

  // The recording event of every notify.cfg channel that takes it, each on a
  // worker of its own so the e-mails do not wait for them. Without an MP3
  // the event still goes, without its audio.
  void send_recording_events(const OutgoingPage& page) {
    try {
      const std::string mp3 = attachment(page.names.mp3_path(), page_.names.mp3_path());
      for (auto& target : station_.channels.wanting(page.entry.toneset, kRecordingEvent)) {
        OutgoingEvent event;
        event.target = std::move(target);
        event.event = std::string(kRecordingEvent);
        event.page = {"",
                      settings_->instance_id,
                      page.entry.toneset,
                      page.entry.description,
                      page.entry.alert_time,
                      page.entry.receiver};
        event.duration_s = made_.duration_s;
        event.title = page.subject;
        event.body = page.body;
        event.mp3 = mp3;
        event.recording_end = made_.ended;
        service_.detach("recording event", [self = service_.shared_from_this(), event] {
          self->outbox_.event(event);
        });
      }
    } catch (const std::exception& e) {
      print_trace("recording events", e);
    }
  }

  // The Kelo audio post waits for its prealert's id on a worker of its own,
  // so a slow service never holds up the e-mails.
  void start_kelo_audioalert(const OutgoingPage& page,
                             const std::shared_future<std::string>& prealert) {
    try {
      if (!settings_->kelo_api_key.empty() && !page.set.kelo_tone_id.empty())
        service_.workers_.start(
            "Kelo_audioalert",
            [self = service_.shared_from_this(), id = page.set.kelo_tone_id,
             group_time = page_.entry.alert_time, mp3 = service_.absolute(page.names.mp3_path()),
             prealert, toneset = page.entry.toneset,
             owed = service_.deliveries_.owe(page.label + ": the Kelo audio alert")] {
              self->outbox_.kelo_audio({toneset, id, group_time, mp3, prealert_id(prealert)});
            });
    } catch (const std::exception& e) {
      print_trace("Kelo_audioalert", e);
    }
  }

  // The entry as dispatched, with its prealert id when that came back
  // already; the log never waits for it.
  static void log_entry(const AlertEntry& entry, const std::shared_future<std::string>& prealert) {
    print("entry");
    AlertEntry shown = entry;
    if (prealert.valid() && prealert.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      shown.prealert_id = prealert_id(prealert);
    print(log_form(shown));
  }

  // A tone set whose return cannot be scheduled comes back at once rather
  // than never.
  void return_tone_set_after_ignore_time(const OutgoingPage& page) {
    try {
      service_.schedule_return(page.entry, page.set.ignore_after != -1 ? page.set.ignore_after : 0,
                               returned_);
    } catch (const std::exception& e) {
      print_trace("reset_tones", e);
      station_.tones.restore(page.entry.toneset);
    }
  }

  // The crews learn from the body which station of a pair sent the page.
  void name_the_sending_station(OutgoingPage& page) const {
    if (red_.redundant && red_.redundant_delay == 0) {
      print("I am primary, did not check remote file, attempting to send emails at " +
            display_time(clock_.now()));
    } else if (red_.redundant) {
      print("sending from backup with delay = " + std::to_string(red_.redundant_delay) + " at " +
            display_time(clock_.now()));
      page.body += "\nSent from " + red_.redundant_instance_alias +
                   " Halvik with delay = " + std::to_string(red_.redundant_delay);
    }
  }

  // The page's e-mail of one recording: to whom, and the files it looks for.
  struct RecordingMail {
    std::string kind;  // "MP3" or "AMR"
    const std::string& to;
    bool whole;               // the group's worker made it whole
    std::string own, groups;  // the page's file and the group's
  };
  RecordingMail recording_mail(const OutgoingPage& page, Recording recording) const {
    if (recording == Recording::mp3)
      return {"MP3", page.mp3_list, made_.mp3, page.names.mp3_path(), page_.names.mp3_path()};
    return {"AMR", page.amr_list, made_.amr, page.names.amr_path(), page_.names.amr_path()};
  }

  // The page's e-mail with its recording of one kind. True when it went out
  // with that recording, or has no one to go to. An e-mail with the WAV in
  // its place never counts as sent, so a backup station sends the page too.
  bool send_recording_mail(OutgoingPage& page, Recording recording) {
    const RecordingMail mail = recording_mail(page, recording);
    if (mail.to.empty()) return true;
    try {
      // Without ffmpeg there is no MP3: the WAV is the recording.
      if (recording == Recording::mp3 && !station_.ffmpeg) {
        print("ffmpeg not found, sending as WAV file instead of mp3");
        if (!send_audio(page, mail.to, page.body, page.names.wav_path(), page_.names.wav_path()).ok)
          page.not_delivered("WAV e-mail");
        return false;
      }
      if (mail.whole || attachment(page.names.wav_path(), page_.names.wav_path()).empty()) {
        const bool sent = send_audio(page, mail.to, page.body, mail.own, mail.groups).ok;
        if (!sent) page.not_delivered(mail.kind + " e-mail");
        return sent;
      }
      // A recording the group's worker could not make goes as the WAV, and
      // says so: a recording beats none.
      print("the " + mail.kind + " of " + page.entry.description +
            " could not be made - sending as WAV file instead of " + mail.kind);
      if (!send_audio(page, mail.to,
                      page.body + "\n\nThe " + mail.kind +
                          " of this page could not be made; the recording is attached as a WAV "
                          "file.",
                      page.names.wav_path(), page_.names.wav_path())
               .ok)
        page.not_delivered(mail.kind + " e-mail (as WAV)");
      return false;
    } catch (const std::exception& e) {
      print_trace(mail.kind + " e-mail", e);
      page.not_delivered(mail.kind + " e-mail");
      return false;
    }
  }

  // The page's own file, else the group's, else none.
  std::string attachment(const std::string& own, const std::string& groups) const {
    if (service_.exists(own)) return own;
    if (service_.exists(groups)) return groups;
    return "";
  }

  // Without any recording the e-mail still goes, and says the recording is
  // missing: the page itself must reach the crews.
  SendResult send_audio(const OutgoingPage& page, const std::string& to, std::string body,
                        const std::string& own, const std::string& groups) {
    const std::string attach = attachment(own, groups);
    if (attach.empty()) {
      print("the recording " + own + " of " + page.entry.description +
            " does not exist - sending the e-mail without it");
      body += "\n\nThe recording of this page is missing.";
    }
    return service_.outbox_.mail({page.entry.toneset, attachment_kind(attach).type_word, to,
                                  page.subject, body, attach, "for " + page.label,
                                  attach.empty() ? 0.0 : made_.ended});
  }

  // A command that names the WAV holds it until it has ended.
  void run_post_email_command(const OutgoingPage& page) {
    const ToneSet& set = page.set;
    try {
      if (!set.post_email_command.empty()) {
        std::function<void()> ended;
        if (wav_in_use_ && set.post_email_command.find("[wav]") != std::string::npos)
          ended = [hold = wav_in_use_] {};
        parts_.start_shell(fill_command(set.post_email_command, page.entry.description, page.names,
                                        page_.entry.alert_time),
                           std::move(ended));
      }
    } catch (const std::exception& e) {
      print_trace("post_email_command", e);
    }
  }

  // A backup always sends the text e-mail late: it could not know before
  // the wait whether the primary had sent the page.
  void send_late_text_mail(const OutgoingPage& page) {
    try {
      if (!page.text_list.empty() &&
          (red_.redundant_delay != 0 || text_mail_due(page.set.text_email_send, false)))
        service_.workers_.start("late text e-mail",
                                service_.text_mail_job(page.entry.toneset, page.label,
                                                       page.text_list, page.subject, page.body));
    } catch (const std::exception& e) {
      print_trace("late text e-mail", e);
    }
  }

  // A page whose recordings went out is written to the tone tracking file,
  // so that the other station of the pair does not send it again.
  void write_tracking_line(const OutgoingPage& page) {
    if (!red_.redundant || (red_.file_access != "ftp" && red_.file_access != "local")) return;
    const std::string& description = page.entry.description;
    const std::string line =
        tone_tracking_line(description, page_.entry.alert_time, red_.redundant_delay);
    try {
      parts_.append_tone_tracking(line);
      if (red_.file_access == "ftp")
        print("successfully updated " + red_.tone_tracking_file + " on " + red_.ftp_server +
              " with " + description + " at " + display_time(clock_.now()));
      else
        print("successfully updated " + red_.tone_tracking_file + " with " + description + " at " +
              display_time(clock_.now()));
    } catch (const std::exception& e) {
      print_trace("tone tracking file", e);
      if (red_.file_access == "ftp")
        print("could not update " + red_.tone_tracking_file + " on " + red_.ftp_server + " with " +
              description);
      else
        print("could not update " + red_.tone_tracking_file + " with " + description + " at " +
              display_time(clock_.now()));
    }
  }

  // Each page's MP3, or the WAV once in place of MP3s that could not be
  // made, as the e-mails did.
  void upload_recordings() {
    if (settings_->upload_ftp_server.empty() || settings_->upload_ftp_username.empty() ||
        settings_->upload_ftp_password.empty() || list_.empty())
      return;
    print("FTP UPLOAD STARTS HERE");
    std::vector<std::string> files;
    const std::string wav = service_.absolute(page_.names.wav_path());
    bool wav_listed = false;
    for (const auto& entry : station_.alerts.entries(group_)) {
      const std::string mp3 = recording_names(entry.description, entry.alert_time).mp3_path();
      if (made_.mp3 || !service_.exists(page_.names.wav_path())) {
        files.push_back(service_.absolute(mp3));
      } else if (!wav_listed) {
        files.push_back(wav);
        wav_listed = true;
      }
    }
    const bool ftp = settings_->upload_ftp_port == 21;
    std::string uploaded;
    for (const auto& file : files) uploaded += " " + fs::path(file).filename().string();
    service_.detach(
        ftp ? "uploadFTP" : "uploadSFTP",
        [self = service_.shared_from_this(),
         upload = OutgoingUpload{page_.entry.toneset, ftp, settings_->upload_ftp_server,
                                 settings_->upload_ftp_username, settings_->upload_ftp_remote_path,
                                 files},
         hold = wav_listed ? wav_in_use_ : nullptr,
         owed = service_.deliveries_.owe("the upload to " + settings_->upload_ftp_server + " of" +
                                         uploaded)] { self->outbox_.upload(upload); });
  }

  // A page dropped as a duplicate leaves no prealert behind.
  void end_group(const AlertGroup& members) {
    for (const auto& entry : members) service_.take_prealert(entry);
    print("RETURNING AND REMOVING STUFF HERE at " + double_text(clock_.now()));
    try {
      if (!station_.alerts.remove(group_)) {
        print("alert_list_local:  " + log_form(station_.alerts.entries(group_)));
        print("the alert group was no longer in alert_list");
      }
    } catch (const std::exception& e) {
      print_trace("removing the alert group", e);
    }
    print("alert_list:  " + station_.alerts.log_form());
  }

  AlertService& service_;
  Station& station_;
  const AlertParts& parts_;
  Clock& clock_;
  const std::shared_ptr<const Config> settings_;
  const RedundancyState& red_;
  // The page of the worker that recorded: the group's time and file names.
  const Page& page_;
  const AlertRegistry::GroupRef& group_;
  const GroupFiles& made_;
  std::vector<AlertEntry>& returned_;
  // The pages still to send; a backup drops those sent already.
  AlertGroup list_;
  const std::shared_ptr<const ToneTables> tables_;
  std::shared_ptr<WavRemoval> wav_in_use_;
};

void AlertService::dispatch(const Page& page, const AlertRegistry::GroupRef& group,
                            const GroupFiles& made, std::vector<AlertEntry>& returned) {
  Dispatch(*this, page, group, made, returned).run();
}

}  // namespace halvik
