/*
 * Returns the DSN that the build settings header defines as a macro.
 */
#include "runtime/crashreporting.h"

#include "runtime/crashreportsettings.h"

const char* crashReportDsn()
{
    return NORVANE_SENTRY_DSN;
}
