/*
 * Stops the program, through qFatal, whenever a LeakDetector is constructed.
 */
#include "runtime/leakdetector.h"

#include <QtGlobal>

LeakDetector::LeakDetector()
{
    qFatal("LeakDetector _must_ be created in debug builds only!");
}
