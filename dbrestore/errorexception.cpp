/*
 * Builds the exception's message with vasprintf; if formatting fails, the message stays null and
 * getMessage returns a fixed fallback text instead.
 */
#include "dbrestore/errorexception.h"

#include <stdarg.h>
#include <stdio.h>

ErrorException::ErrorException(const char *format, ...) : message(nullptr)
{
    va_list ap;
    va_start(ap, format);
    if (vasprintf(&message, format, ap) < 0)
        message = nullptr;
    va_end(ap);
}

ErrorException::~ErrorException()
{
    message = nullptr;
}

const char *ErrorException::getMessage() const
{
    return message != nullptr ? message : "(no memory for the message)";
}
