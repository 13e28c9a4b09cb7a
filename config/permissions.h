// The plug-ins' permission catalogue and the tables of the page-call grant, made from constants.
#pragma once

#include <string_view>

#include "platform/shell/permissions.h"

namespace casewarden {

// The sixteen manifests, complete.
platform::shell::PermissionCatalogue build_permission_catalogue();

// Which pages may call which commands in window "main". Each origin text is "https://" and a host.
// A window or origin pattern that does not parse is a fatal error.
platform::shell::GrantTables build_grant_tables(std::string_view service_origin, std::string_view second_origin);

}  // namespace casewarden
