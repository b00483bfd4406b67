// Short Spanish texts for durations, as the idle messages show them.
#pragma once

#include <chrono>
#include <string>

namespace tolvo::app {

// "45 s" below a minute; whole minutes ("150 min") below an hour or when the hours are not
// whole; "1 hora"; "3 horas".
std::string humanDur(std::chrono::nanoseconds d);

}  // namespace tolvo::app
