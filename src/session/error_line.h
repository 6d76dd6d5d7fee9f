#pragma once

#include <exception>

namespace calcvault {

// Writes "Error: <what>" as one line on standard output, where the program
// says what went wrong without a box.
void print_error(const char* what);

// Runs `f`; a failure that escapes it is written as an "Error: " line instead
// of going further (into the event loop, say).
template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        print_error(e.what());
    } catch (...) {
        print_error("unknown error");
    }
}

}  // namespace calcvault
