#include "runtime/crashreporting.h"

// The receiver of tst_crashreporting; the sandbox gives the test a loopback of its own.
const char* crashReportDsn()
{
    return "http://public-test-key@127.0.0.1:38571/reports/42";
}
