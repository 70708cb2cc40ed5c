#include "runtime/crashreporting.h"

// The receiver of the tests; the sandbox gives each test a network of its own.
const char* crashReportDsn()
{
    return "http://public-test-key@" NORVANE_CRASHTEST_HOST ":38571/reports/42";
}
