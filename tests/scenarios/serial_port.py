"""A serial port set as the program sets its own, for the hosts that the
simulators' checks run inside a unit (mcu_host.py, dvd_host.py)."""
import os
import termios


def open_raw(path, baud):
    """Opens `path` raw at `baud`, 8N1, receiver on, modem lines ignored,
    one byte at a time; input pending before is discarded."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    a = termios.tcgetattr(fd)
    a[0] &= ~(termios.INPCK | termios.INLCR | termios.ICRNL | termios.IXON | termios.IXANY
              | termios.IXOFF | termios.ISTRIP | termios.IGNCR)
    a[1] &= ~(termios.OPOST | termios.ONLCR | termios.OCRNL)
    a[2] &= ~(termios.CSIZE | termios.CSTOPB | termios.PARENB)
    a[2] |= termios.CS8 | termios.CREAD | termios.CLOCAL
    a[3] &= ~(termios.ISIG | termios.ICANON | termios.ECHO | termios.ECHOE)
    a[4] = a[5] = getattr(termios, "B%d" % baud)
    a[6][termios.VMIN] = 1
    a[6][termios.VTIME] = 0
    termios.tcflush(fd, termios.TCIFLUSH)
    termios.tcsetattr(fd, termios.TCSANOW, a)
    return fd
