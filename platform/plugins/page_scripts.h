// The facilities' page scripts, compiled in from platform/plugins/js/*.js.
#pragma once

#include <string_view>

namespace platform::plugins::page_scripts {

extern const std::string_view open_links;  // link clicks that would open a new window go to the opener
extern const std::string_view dialogs;     // alert and confirm go to the dialog facility

}  // namespace platform::plugins::page_scripts
