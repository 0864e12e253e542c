#pragma once

#include <string>
#include <variant>

#include "base/text_form.h"

namespace halvik {

// A setting that is held either as an integer or as a double, and whose text
// form follows what it holds (60 while `update_interval` holds its default,
// 60.0 once it was read from a file).
struct Number {
  std::variant<long long, double> value{0LL};

  Number() = default;
  Number(long long i) : value(i) {}
  Number(int i) : value(static_cast<long long>(i)) {}
  Number(double d) : value(d) {}

  bool is_integer() const { return std::holds_alternative<long long>(value); }
  double as_double() const {
    return is_integer() ? static_cast<double>(std::get<long long>(value)) : std::get<double>(value);
  }
  std::string text() const {
    return is_integer() ? std::to_string(std::get<long long>(value))
                        : double_text(std::get<double>(value));
  }
  friend bool operator==(const Number&, const Number&) = default;
};

}  // namespace halvik
