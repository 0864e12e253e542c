/*
 * Byte-level helpers that split text into lines and list items, trim it, lower-case ASCII, hide
 * secrets and fold lines into one. They keep no state.
 */
#include "base/text.h"

namespace halvik {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

template <typename Drop>
std::string_view trim_start_if(std::string_view text, Drop drop) {
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  return text;
}

template <typename Drop>
std::string_view trim_end_if(std::string_view text, Drop drop) {
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// A "\r" followed by "\n" counts as one line end because the index skips the "\n": "a\r\n\nb"
// gives "a", "" and "b". The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool is_white_space(char c) {
  return is_blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  return trim_end_if(trim_start_if(text, is_white_space), is_white_space);
}

std::string_view trim_start(std::string_view text) {
  return trim_start_if(text, is_white_space);
}

std::string_view trim_blanks(std::string_view text) {
  return trim_end_if(trim_start_if(text, is_blank), is_blank);
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "a, b,,c," gives "a", "b" and "c"; text holding only blanks and separators gives no items.
std::vector<std::string_view> list_items(std::string_view text, char separator) {
  std::vector<std::string_view> items;
  while (true) {
    const size_t at = text.find(separator);
    const std::string_view item = trim(text.substr(0, at));
    if (!item.empty()) items.push_back(item);
    if (at == std::string_view::npos) return items;
    text.remove_prefix(at + 1);
  }
}

// Each search resumes after the inserted "****", so the mask itself is never searched again:
// secret "ab" in "xabab" gives "x********".
std::string blank_out(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + std::string_view("****").size()))
      text.replace(at, secret.size(), "****");
  }
  return text;
}

// Trailing line ends are dropped first so that no "; " is left at the end: "Refused:\na\nb\n"
// becomes "Refused: a; b".
std::string one_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (size_t at; (at = text.find('\n')) != std::string::npos;)
    text.replace(at, 1, at > 0 && text[at - 1] == ':' ? " " : "; ");
  return text;
}

}  // namespace halvik
