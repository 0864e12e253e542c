#include "support/child_probe.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.h"

namespace halvik::test {

std::string child_view_command(const std::filesystem::path& report) {
  // Every descriptor is listed, not a few low numbers: the station's own sit
  // wherever they were opened. The folder's own descriptor, open while the
  // list is read, is gone by the time each entry is looked at. The report is
  // written last, so that its own descriptor is not counted.
  return "open=; for f in /proc/$$/fd/*; do n=${f##*/}; "
         "[ \"$n\" -gt 2 ] && [ -e \"$f\" ] && open=\"$open $n\"; done; "
         "ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status); "
         "echo \"open:$open ignored:$ign\" > '" +
         report.string() + "'";
}

std::string wait_for_line(const std::filesystem::path& file) {
  for (int i = 0; i < 600; ++i) {
    const std::string text = read_file(file);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

std::optional<ChildView> wait_for_child_view(const std::filesystem::path& report) {
  const std::string line = wait_for_line(report);
  const size_t ignored = line.find(" ignored:");
  if (line.rfind("open:", 0) != 0 || ignored == std::string::npos) return std::nullopt;
  ChildView view;
  view.line = line;
  view.descriptors = line.substr(5, ignored - 5);
  const unsigned long long mask = std::stoull(line.substr(ignored + 9), nullptr, 16);
  view.sigpipe_ignored = (mask & (1ull << (SIGPIPE - 1))) != 0;
  return view;
}

}  // namespace halvik::test
