// Feeds arbitrary text to the GUI bridge's reading of a page's message, as it
// arrives over the WebSocket. Whatever comes in must be read or refused with
// an error, never crash; what is accepted is a call with an array of
// arguments, nested no deeper than the bridge allows, and the reply that
// echoes its id must be writable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "webgui/gui_message.h"

namespace {

using nlohmann::json;

void check(bool condition) {
  if (!condition) std::abort();
}

size_t depth(const json& value) {
  size_t deepest = 0;
  if (value.is_structured())
    for (const auto& item : value) deepest = std::max(deepest, depth(item));
  return value.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const halvik::GuiCallMessage message = halvik::read_gui_message(text);
  if (message.error.empty()) {
    check(message.args.is_array());
    check(depth(message.args) < halvik::kMaxGuiMessageDepth);
    check(depth(message.id) < halvik::kMaxGuiMessageDepth);
  } else {
    check(message.call.empty());
  }
  // The reply the bridge sends, with the id it echoes.
  const std::string reply =
      halvik::gui_message_text({{"id", message.id}, {"result", message.args}});
  check(json::parse(reply, nullptr, false).is_object());
  return 0;
}
