/*
 * Formats printf-style arguments into a string and writes strings to standard output, flushing
 * after each.
 */
#include "device/messages.hpp"

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <vector>

namespace vozodud {

std::string formatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list sizing;
    // Each formatting pass consumes its list, so measuring works on a copy.
    va_copy(sizing, args);
    const int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    std::string text;
    // Zero or a negative length, vsnprintf's failure, yields an empty string.
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(args);
    return text;
}

void writeLine(const std::string& text)
{
    std::cout << text << std::endl;
}

void writeText(const std::string& text)
{
    std::cout << text << std::flush;
}

} // namespace vozodud
