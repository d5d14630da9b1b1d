// A room's access rule as the cluster stores it: what the first join gave, never in the clear.
// A room without a password is stored as open; one with a password (or a sealed room's token)
// as a random salt and PBKDF2-HMAC-SHA256 of it.
#pragma once

#include <string>
#include <string_view>

namespace relay::cluster {

// The record for a room created with this password.
std::string make_access_record(std::string_view password);
// Whether the password gets into the room of this record. A record of a form this version
// does not know lets nobody in.
bool access_matches(std::string_view record, std::string_view password);
bool valid_access_record(std::string_view record);

}  // namespace relay::cluster
