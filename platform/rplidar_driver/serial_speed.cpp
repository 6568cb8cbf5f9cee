/*
 * Sets any baud rate by reading the tty's termios2 settings, switching its speed field to BOTHER
 * and writing the explicit input and output rates back.
 */
#include "rplidar_driver/serial_speed.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace rplidar {

bool set_serial_speed(int fd, int baudrate) {
  struct termios2 settings {};
  // A failed read returns false before any field is changed, leaving ioctl's errno.
  if (ioctl(fd, TCGETS2, &settings) != 0) return false;
  settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
  settings.c_cflag |= BOTHER;
  settings.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
  settings.c_ispeed = static_cast<speed_t>(baudrate);
  settings.c_ospeed = static_cast<speed_t>(baudrate);
  return ioctl(fd, TCSETS2, &settings) == 0;
}

}  // namespace rplidar
