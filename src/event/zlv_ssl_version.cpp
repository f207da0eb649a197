// zlv_ssl_version.cpp -- the compile-time and run-time version texts of the
// TLS library.
//
// The two differ when the shared library was upgraded after the build; -V
// shows both then, so that a report of a TLS fault names the code really in
// use.
#include "core/zlv_core.h"
#include "event/zlv_ssl_version.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

void
zlv_ssl_version_texts(const char **built, const char **running)
{
    *built = OPENSSL_VERSION_TEXT;
    *running = OpenSSL_version(OPENSSL_VERSION);
}
