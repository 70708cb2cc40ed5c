#pragma once

#include <exception>

void printException(std::exception_ptr error);
// Prints the text, then every exception nested in it.
void printNestedException(const std::exception& error);
