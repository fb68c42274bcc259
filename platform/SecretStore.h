// The desktop's secret store (the freedesktop Secret Service through
// libsecret), for a password that must never be written to settings.ini: the
// manual proxy's.
//
// Keys are plain ASCII names of our own ("proxy"); the store keeps them under
// the schema "org.vexaro.Secret" with the attribute "key". Every call blocks
// on the session bus for at most a few seconds (a store up to a minute: the
// desktop may first ask the user to unlock the keyring) and is made from the
// UI thread or a worker, never while a lock of ours is held.
//
// Without a session bus or a Secret Service (a bare desktop, a headless
// session) nothing is kept: StoreSecret fails with error text that says so,
// LookupSecret finds nothing. Callers say so to the user; they never fall back
// to a file.
#pragma once

#include <optional>
#include <string>

namespace platform {

// True when the secret was stored (replacing an earlier one of the key).
bool StoreSecret(const std::string& key, const std::string& secret, std::string& error);
// The secret, or nothing (none stored, or no store to ask).
std::optional<std::string> LookupSecret(const std::string& key);
// True when none is stored under the key afterwards.
bool ClearSecret(const std::string& key);

}  // namespace platform
