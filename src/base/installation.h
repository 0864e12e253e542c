#pragma once

#include <string>
#include <string_view>

namespace halvik {

// Installation settings: values that belong to one installation of the
// station rather than to config.cfg (trusted certificates, carrier gateway
// domains, service endpoints). Each is read from the environment variable
// "HALVIK_" + `name` at the moment it is needed; an unset or empty variable
// gives `fallback`.
std::string installation_setting(std::string_view name, std::string_view fallback = "");

}  // namespace halvik
