#pragma once

#include <string>

namespace halvik {

// The station's text form of a double: the shortest decimal text that reads
// back to the same double, with at least one digit after the point (60.0,
// 0.05, 1614870000.25), and exponent form below 0.0001 and from 1e16 on
// (1e-05, 1.5e+16).
std::string double_text(double value);

}  // namespace halvik
