#pragma once
// Names of new records: random (version 4) UUIDs, so that records of many machines
// meet on one server without ever sharing a name.
#include <optional>
#include <string>

namespace tessaro::records {

// A new UUID in its usual text form, lower-case with dashes and without braces
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"), from the system's random source.
// Nothing when that source cannot be read.
std::optional<std::string> NewRecordId();

} // namespace tessaro::records
