#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvik {

// The one place where text is split, trimmed and brought to lower case, so
// every file, header and setting of the station reads alike. All of it works
// on bytes: UTF-8 beyond ASCII passes through unchanged.

// Splits text into lines at "\r\n", "\r" or "\n", so files from any
// platform read alike. No line holds a line end. Empty lines count; text
// after the last line end is a line when not empty, so a final line end adds
// no empty line ("a\n" and "a" are both one line, "" is none).
std::vector<std::string_view> split_lines(std::string_view text);

// White space: space, tab, line feed, carriage return, vertical tab and form
// feed (what isspace means in the "C" locale the station runs in).
bool is_white_space(char c);

// `text` without the white space at its ends.
std::string_view trim(std::string_view text);

// `text` without the white space at its start; the end stays as it is.
std::string_view trim_start(std::string_view text);

// `text` without the blanks (spaces and tabs) at its ends. For text in which
// a line end or a control character is part of the value and must stay
// visible to the check that refuses it (mail addresses, say).
std::string_view trim_blanks(std::string_view text);

// `text` with the ASCII letters A-Z in lower case; every other byte as it was.
std::string lowercase(std::string_view text);

// A text that spans lines (a failure naming every refused recipient, say)
// kept on one log line: line ends after ':' become a blank, others "; ".
std::string one_line(std::string text);

// The items of a list written with `separator` between them ("a, b,,c,"):
// each without the white space at its ends, empty ones left out.
std::vector<std::string_view> list_items(std::string_view text, char separator = ',');

// `text` with every place of each of `secrets` (a password, a token) put as
// "****", in the order given: a secret that holds another comes first.
std::string blank_out(std::string text, const std::vector<std::string>& secrets);

}  // namespace halvik
