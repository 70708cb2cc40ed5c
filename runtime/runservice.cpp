#include "runtime/runservice.h"

#include "runtime/signalhandler.h"

#include <QCoreApplication>

int runService(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    SignalHandler signalHandler;
    QObject::connect(&signalHandler, &SignalHandler::quitRequested, &app, &QCoreApplication::quit);

    // The composition root goes here; until it exists the service is always ready to run.
    const bool initialized = true;

    return initialized ? app.exec() : 1;
}
