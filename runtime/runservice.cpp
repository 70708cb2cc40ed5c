/*
 * Runs the Qt event loop, which a handled signal quits, only when the local server initialized;
 * otherwise returns 1 at once.
 */
#include "runtime/runservice.h"

#include "runtime/localserver.h"
#include "runtime/signalhandler.h"

#include <QCoreApplication>

int runService(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    SignalHandler signalHandler;
    QObject::connect(&signalHandler, &SignalHandler::quitRequested, &app, &QCoreApplication::quit);

    LocalServer localServer(nullptr);

    return localServer.initialized ? app.exec() : 1;
}
