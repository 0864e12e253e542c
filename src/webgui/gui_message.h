#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace halvik {

// How deep a page's message may nest. The pages send a few levels (a tone
// file is an object of sections of keys); far deeper text is refused unread,
// as a parsed value tens of thousands deep would exhaust the stack when it is
// copied, dumped or destroyed.
constexpr size_t kMaxGuiMessageDepth = 32;

// A page's call, {"id": n, "call": name, "args": [...]}, as the GUI bridge
// reads it from one WebSocket message.
struct GuiCallMessage {
  // Echoed in the reply so the page can match it; null when there is none.
  nlohmann::json id;
  std::string call;
  // Always an array: a single value the page sent is its one argument.
  nlohmann::json args = nlohmann::json::array();
  // Why the message is refused ("" for a call to run); the reply carries it.
  std::string error;
};

// Reads one message. Never throws: what is not a call comes back with an error.
GuiCallMessage read_gui_message(std::string_view text);

// The text of a value as it goes to a page; invalid UTF-8 in strings is
// replaced rather than failing the reply.
std::string gui_message_text(const nlohmann::json& value);

}  // namespace halvik
