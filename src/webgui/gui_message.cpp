/*
 * Reads one page message into a GuiCallMessage without throwing, so every refusal becomes an error
 * text, and writes reply values with invalid UTF-8 replaced.
 */
#include "webgui/gui_message.h"

#include "base/text_form.h"

namespace halvik {

using nlohmann::json;

GuiCallMessage read_gui_message(std::string_view text) {
  GuiCallMessage message;
  // The raw text is checked before parsing, so a message nested too deeply is never built into a
  // value.
  if (!json_nesting_within(text, kMaxGuiMessageDepth)) {
    message.error = "the message is nested too deeply";
    return message;
  }
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    message.error = "the message is not JSON";
    return message;
  }
  if (!value.is_object()) {
    message.error = "the message names no call";
    return message;
  }
  // The id is taken before the call is checked, so a refused message still echoes it.
  if (auto id = value.find("id"); id != value.end()) message.id = std::move(*id);
  auto call = value.find("call");
  if (call == value.end() || !call->is_string()) {
    message.error = "the message names no call";
    return message;
  }
  message.call = call->get<std::string>();
  // Any other value becomes a one-element array: "args": 5 gives [5].
  if (auto args = value.find("args"); args != value.end())
    message.args = args->is_array() ? std::move(*args) : json::array({std::move(*args)});
  return message;
}

std::string gui_message_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace halvik
