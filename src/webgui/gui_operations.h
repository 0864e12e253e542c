#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvik {

struct Station;
class MainLoopTasks;

// An operation that pages call by name: takes the positional arguments (a
// JSON array) and gives its result (null for none). A failure is thrown and
// reaches the page as an error.
using GuiOperation = std::function<nlohmann::json(const nlohmann::json& args)>;

// A call the page made wrongly: an argument missing or of the wrong kind.
class GuiCallError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The operations the GUI bridge offers, by name.
class GuiOperationTable {
 public:
  // Registers `operation` under `name`, replacing one of the same name. A
  // problem the station would show its user during the call (a box in
  // display mode) fails the call with that problem's text instead, so it
  // reaches the page that made the call.
  void add(const std::string& name, GuiOperation operation);
  // The operation called `name`, or nullptr.
  const GuiOperation* find(const std::string& name) const;
  std::vector<std::string> names() const;
  // Calls `name` with `args`; throws GuiCallError for an unknown name.
  nlohmann::json call(const std::string& name, const nlohmann::json& args) const;

 private:
  std::map<std::string, GuiOperation> operations_;
};

// What the operations need besides the station, passed in by the start-up.
struct GuiContext {
  // `exit`: the orderly end of the station; does not return.
  std::function<void()> exit;
  // The tone reload after a settings save (updatetones); readtones when empty.
  std::function<void()> reload_tones;
  // Called after every save of config.cfg by an operation (the tray shows
  // the instance id).
  std::function<void()> settings_saved;
  // Runs work on the main loop's thread between two block reads (device
  // changes reopen the detection stream); runs it on the caller when null.
  MainLoopTasks* main_loop = nullptr;
};

// Registers every operation of the pages in `table`. Files the pages name
// (tone files, mail attachments) must lie below the working directory.
void register_gui_operations(GuiOperationTable& table, Station& station, GuiContext context);

// The text form of a value that test_func logs: a string as it is, anything
// else as compact JSON.
std::string gui_value_text(const nlohmann::json& value);

}  // namespace halvik
