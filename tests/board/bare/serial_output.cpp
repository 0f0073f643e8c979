// Text written to the serial unit, polled at its power-on rate, reaches the far end of the line.
#include "bare.h"

int main()
{
    serial_write("hello from the board\r\n");
    return 0;
}
