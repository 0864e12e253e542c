/*
 * Keeps a tracking file on an FTP or SFTP server through which redundant instances watch each
 * other. redundant_HVK_check reads the file, rewrites this instance's line with the current time,
 * mails the admin about another instance whose saved time is older than the alert limit and about
 * this instance being back when its own line reports notified, then writes the rebuilt text back
 * over a second connection. InstanceWatch runs a check on a detached thread and refuses to start
 * while one is still running.
 */
#include "redundancy/instance_watch.h"

#include <thread>

#include "base/local_time.h"
#include "base/logger.h"
#include "base/text_form.h"
#include "notify/ftp_client.h"
#include "notify/mail.h"
#include "notify/sftp_client.h"
#include "redundancy/shared_files.h"
#include "redundancy/tracking_files.h"

namespace halvik {

namespace {

// The lines as a bracketed list, each quoted with its tabs shown as "\t".
std::string bracketed(const std::vector<std::string>& lines) {
  // Example: the lines a<TAB>b and it's give ['a\tb', 'it\'s']; backslashes are doubled so each
  // escape reads one way.
  std::string out = "[";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    for (char c : lines[i]) {
      switch (c) {
        case '\t':
          out += "\\t";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        default:
          out += c;
      }
    }
    out += '\'';
  }
  return out + "]";
}

// Reads the instance tracking file; nullopt (with the log line) when it cannot.
std::optional<std::string> read_instance_file(const MailContext& context,
                                              const RedundancyState& s) {
  // Any SFTP failure, whether connecting, reading or closing, gives nullopt; the FTP path below
  // tells a refused login from a failed connection.
  if (s.uses_sftp()) {
    try {
      auto sftp = connect_sftp(context.workdir, s.ftp_server, s.ftp_username, s.ftp_password);
      std::string text = sftp->get(s.hvk_tracking_file);
      sftp->close();
      return text;
    } catch (...) {
      print_trace("redundant_HVK_check, reading", std::current_exception());
      print("could not read " + s.hvk_tracking_file + " on " + s.ftp_server +
            " by SFTP - exiting redundant check");
      return std::nullopt;
    }
  }
  // Built outside the try, so anything its constructor throws reaches redundant_HVK_check's
  // catch-all.
  FtpClient ftp(redundancy_ftp_login(s));
  try {
    ftp.open();
  } catch (const TransferError& e) {
    if (e.kind() == "LoginError")
      print("could not log in to FTP server - possibly bad credentials - exiting redunant check");
    else
      print("could not connect to FTP server - exiting redundant check");
    return std::nullopt;
  }
  try {
    std::string text = ftp.retrieve(s.hvk_tracking_file);
    ftp.quit();
    return text;
  } catch (const std::exception&) {
    print("could not retrieve HVK tracking file from FTP server - exiting redunant check");
    ftp.quit();
    return std::nullopt;
  }
}

void write_instance_file(const MailContext& context, const RedundancyState& s,
                         const std::string& text) {
  if (s.uses_sftp()) {
    try {
      auto sftp = connect_sftp(context.workdir, s.ftp_server, s.ftp_username, s.ftp_password);
      sftp->put(s.hvk_tracking_file, text);
      sftp->close();
    } catch (...) {
      print_trace("redundant_HVK_check, writing", std::current_exception());
      print("could not write " + s.hvk_tracking_file + " on " + s.ftp_server + " by SFTP");
    }
    return;
  }
  FtpClient ftp(redundancy_ftp_login(s));
  try {
    ftp.open();
  } catch (const TransferError& e) {
    if (e.kind() == "LoginError")
      print(
          "could not login to FTP server - possibly bad credentials - exiting redundant check "
          "prior to write");
    else
      print("could not connect to FTP server - exiting redundant check prior to write");
    return;
  }
  try {
    ftp.store(s.hvk_tracking_file, text);
  } catch (const std::exception& e) {
    print("could not store HVK tracking file on FTP server");
    print_trace("redundant_HVK_check, storing", e);
  }
  ftp.quit();
}

}  // namespace

void redundant_HVK_check(const MailContext& context, const RedundancyState& s) {
  Clock& clock = context.clock;
  try {
    print("checking " + s.hvk_tracking_file + " on " + s.ftp_server + " at " +
          display_time(clock.now()));
    // nullopt means the reason is already logged, and the file is left untouched rather than
    // rewritten from nothing.
    std::optional<std::string> content = read_instance_file(context, s);
    if (!content) return;
    const std::vector<std::string> lines = split_tracking_lines(*content);
    print("read from " + s.hvk_tracking_file + ": " + bracketed(lines));

    const std::string& own = s.redundant_instance_alias;
    const double limit = s.redundant_down_alert_time;
    std::string out;
    bool found = false;
    if (lines.empty()) print("empty file, adding this entry");
    // out rebuilds the whole file: other instances' lines pass through unchanged unless they raise
    // a down mail, while lines without a tab or with a bad time are dropped.
    for (const std::string& line : lines) {
      std::optional<InstanceLine> entry;
      try {
        entry = parse_instance_line(line);
      } catch (const TrackingFormatError&) {
        // One bad line must not stop the watch for good: it goes, the rest stays.
        print("dropping a line of " + s.hvk_tracking_file +
              " whose time is no number: " + bracketed({line}));
        continue;
      }
      if (!entry) continue;  // no tab: no entry
      if (entry->marker) print("notification for " + entry->alias + " already sent");
      // Every line with this alias becomes a fresh line at the current time, so duplicates are all
      // refreshed.
      if (entry->alias == own) {
        print("found a duplicate for " + own + " at " + double_text(entry->saved_time));
        if (entry->notified()) {
          const std::string body = "Halvik instance " + own + " is back online.";
          mail(context, s.redundant_admin_email, own + " Halvik back up ", body, "");
          print(body);
        }
        out += instance_line(own, clock.now());
        found = true;
      } else if (clock.now() - entry->saved_time > limit && !entry->notified()) {
        const long long minutes = static_cast<long long>((clock.now() - entry->saved_time) / 60);
        const std::string body = "Halvik instance " + entry->alias +
                                 " has not been heard from for " + std::to_string(minutes) +
                                 " minutes";
        mail(context, s.redundant_admin_email, entry->alias + " Halvik down ", body, "");
        print(body);
        // The saved time is kept rather than renewed, so the gap keeps growing on later checks.
        out += instance_line(entry->alias, entry->saved_time, true);
      } else {
        out += line + "\n";
      }
    }
    // An empty file, or one without this alias, gets this instance's line appended.
    if (!found) out += instance_line(own, clock.now());

    print("writing to " + s.hvk_tracking_file + ": " + bracketed(split_tracking_lines(out)));
    write_instance_file(context, s, out);
  } catch (...) {
    print_trace("redundant_HVK_check", std::current_exception());
  }
}

InstanceWatch::InstanceWatch(std::function<void()> run) : run_(std::move(run)) {}

// Sets running only when it was false, so overlapping calls cannot both start a thread.
bool InstanceWatch::start() {
  bool expected = false;
  if (!shared_->running.compare_exchange_strong(expected, true)) {
    print("the previous instance check is still running - skipping this one");
    return false;
  }
  try {
    // The thread captures copies of shared_ and run_, not this, and clears running after run
    // returns or throws.
    std::thread([shared = shared_, run = run_] {
      try {
        run();
      } catch (...) {
        print_trace("instance watch", std::current_exception());
      }
      shared->running = false;
    }).detach();
  } catch (...) {
    shared_->running = false;
    throw;
  }
  return true;
}

}  // namespace halvik
