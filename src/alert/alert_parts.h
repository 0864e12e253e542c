#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/number.h"
#include "base/process.h"
#include "notify/send_result.h"
#include "redundancy/redundancy_state.h"

namespace halvik {

// Everything outside the station's own state that the alert workers call,
// as small parts that the start-up wires to the real transports (and tests to
// fakes). Each part is called from alert worker threads; a part may throw, and
// the worker then handles the failure as the step it belongs to.
struct AlertParts {
  // Sends one e-mail (attachment path or ""); never throws. `about` says what
  // the e-mail is for ("for tone set ..."), for the line that reports it failed;
  // `message_id` is the local part of its Message-ID (the outbox entry's id,
  // the same over every retry), "" for a fresh one.
  std::function<SendResult(const std::string& to, const std::string& subject,
                           const std::string& body, const std::string& attach,
                           const std::string& about, const std::string& message_id)>
      mail;
  // Posts the Kelo prealert; returns the prealert id ("" for none).
  std::function<std::string(const std::string& tone_id, double alert_time,
                            const std::string& api_key)>
      kelo_prealert;
  // Posts the Kelo audio alert with the recording (its own attempts and
  // waits); true when the service took it.
  std::function<bool(const std::string& tone_id, double alert_time, const std::string& mp3_path,
                     const std::string& api_key, const std::string& prealert_id)>
      kelo_audioalert;
  // Uploads the files by FTP / SFTP.
  using Upload = std::function<SendResult(
      const std::string& server, const std::string& user, const std::string& password,
      const std::vector<std::string>& files, const std::string& remote_path)>;
  Upload upload_ftp;
  Upload upload_sftp;

  // The redundancy state (stand-alone by default), fixed once start-up read it.
  RedundancyState redundancy;
  // The whole tone tracking file as text; throws when it cannot be read.
  std::function<std::string()> read_tone_tracking;
  // Appends one line (with its line end) to the tone tracking file; throws on failure.
  std::function<void(const std::string& line)> append_tone_tracking;

  // Starts a command through the system shell without waiting; `ended` (when
  // set) runs once the command has ended, or is dropped unrun. Throws when it
  // cannot be started.
  std::function<void(const std::string& command, std::function<void()> ended)> start_shell;
  // Runs a program with its arguments and waits for it. Called from several
  // threads at once (a group makes its MP3 and AMR side by side, and groups
  // overlap).
  std::function<ProgramEnd(const std::vector<std::string>& argv)> run_and_wait;
  // Writes an AMR file from mono sound at 11025 Hz; throws on failure.
  std::function<void(const std::string& amr_path, std::span<const int16_t> mono)> encode_amr;

  // Puts the tone set back into detection after `delay` seconds (runs in a
  // worker of its own, so it may wait).
  std::function<void(Number delay, const std::string& toneset)> reset_tones;
};

}  // namespace halvik
