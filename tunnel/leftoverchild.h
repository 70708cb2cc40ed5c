#pragma once

#include <QString>

// Ends the process that listens on the UAPI socket at `socketPath`: a tunnel child of an earlier
// run. A stopped one outlives the service's end, and its socket keeps every new child out.
void endLeftoverTunnelChild(const QString& socketPath);
