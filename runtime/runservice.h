#pragma once

// Builds the run-time objects, runs the event loop and returns its result.
int runService(int argc, char** argv);
