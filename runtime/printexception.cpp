/*
 * Writes an exception's text, then the text of each exception nested in it, to the critical log. A
 * null pointer, or an exception not derived from std::exception, prints nothing of itself.
 */
#include "runtime/printexception.h"

#include <QtGlobal>

void printException(std::exception_ptr error)
{
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        printNestedException(caught);
    } catch (...) {
    }
}

void printNestedException(const std::exception& error)
{
    qCritical("%s", error.what());
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& nested) {
        printNestedException(nested);
    } catch (...) {
    }
}
