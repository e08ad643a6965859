#pragma once
// The backslash escapes of PostgreSQL's text COPY form, undone.

#include <string>
#include <string_view>

namespace quarry::wire::pgtext {

// Appends `field` with \b \f \n \r \t \v turned into their control bytes and
// any other escaped character into itself (\\ into \, \N into N); a
// backslash at the very end stays.
void unescape_into(std::string_view field, std::string& out);

}  // namespace quarry::wire::pgtext
