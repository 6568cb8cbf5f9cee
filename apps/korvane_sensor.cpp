// korvane-sensor: the sensor process. Started by the sensor manager, never by hand.
#include "korvane/sensor_process.hpp"

int main(int argc, char** argv) { return korvane::sensor_process_main(argc, argv); }
