// How the program reaches the core's controller: the bearer secret written
// into every runtime configuration, and the base URL of the controller's
// address that the runtime builder last decided. The controller client
// builds its requests on these two.
#pragma once

#include <string>
#include <string_view>

namespace tev::clash {

// 16 bytes from the system's cryptographic random source as 32 lower-case
// hexadecimal digits, made once per process on first use. Never logged.
// (libsodium aborts the process when the random source fails, so the secret
// is never a fixed or guessable value.)
const std::string& APISecret();

// Stores the controller's base URL from a host:port address (normalised
// with NormalizeControllerHostPort): "http://" is added unless the text
// already starts with "http://" or "https://", path, query and fragment are
// dropped; an address without a host gives "http://127.0.0.1:9090".
void UpdateAPIBaseURL(std::string_view address);
// The stored base URL; "http://127.0.0.1:9090" before the first build.
std::string APIBaseURL();
// The base URL and `path`, which gets a leading "/" when it lacks one.
std::string APIURL(std::string_view path);

}  // namespace tev::clash
