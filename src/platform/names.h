#pragma once

// File names across systems. The vault keeps a file's name as it was given
// (UTF-8 text, or bytes that are not UTF-8 from a POSIX system); the system a
// file is written out on may refuse it. Windows refuses far more than POSIX:
// the device names (windows_device_name, with or without an extension), the characters < > : " / \ | ? * and the control characters,
// a trailing dot or space, and anything that is not Unicode text.

#include <string>
#include <string_view>

namespace calcvault::platform {

// Whether `name` is one Windows keeps for a device, with or without an
// extension and in any case: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and
// LPT1-9, and COM and LPT with a superscript one, two or three (COM¹, LPT³).
// The one list both the names above and the Windows file layer refuse.
bool windows_device_name(std::string_view name);

// Whether Windows accepts `name` as one file name.
bool windows_accepts_name(std::string_view name);

// `name` itself when Windows accepts it; otherwise the nearest name it does:
// each refused character and each byte that is not UTF-8 becomes "_", a
// trailing dot or space becomes "_", a device name gets "_" after its stem
// ("CON.txt" becomes "CON_.txt"), and an empty name, "." or ".." become "_".
std::string windows_safe_name(std::string_view name);

// `name` as one harmless file name on this system: never a separator, never
// empty, "." or ".." (so that joining it to a folder never leaves that
// folder), and on Windows never a name Windows refuses (windows_safe_name).
// Anything else stays as it is.
std::string safe_file_name(std::string_view name);

}  // namespace calcvault::platform
