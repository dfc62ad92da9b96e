/* road_c.c - the interface used the way a C application uses it.
 *
 * tavro_c_road opens the device, sets the bit rate, writes two frames, polls
 * for one received frame, asks for the status and closes.  It returns 0 when
 * every step went as expected, or the number of the step that did not.  The
 * harness (c_caller_test.cpp) makes the adapter send the frame "t1232BEEF"
 * once both written frames have arrived, and report status 0x21.
 */
#define _POSIX_C_SOURCE 200809L

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "tavro_api.h"

static void sleep_ms(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

int tavro_c_road(const char *deviceName) {
    int32_t handle;
    CanMessage out[2];
    CanMessage in[4];
    uint32_t count = 0;
    uint32_t status = 0;
    int tries;

    handle = TAVRO_Open(deviceName, MODE_NORMAL);
    if (handle < 1 || handle > 256) return 1;

    if (TAVRO_Ioctl(handle, REQ_SET_SPEED, 500) != ERR_OK) return 2;

    memset(out, 0, sizeof out);
    out[0].Id = 0x123;
    out[0].Size = 2;
    out[0].Data[0] = 0x11;
    out[0].Data[1] = 0x22;
    out[1].Id = 0x00ABCDEF;
    out[1].Flags = FLAG_EXTENDED;
    out[1].Size = 1;
    out[1].Data[0] = 0x33;
    if (TAVRO_Write(handle, out, 2, &count) != ERR_OK || count != 2) return 3;

    /* Polling reads, for up to about five seconds. */
    count = 0;
    for (tries = 0; tries < 500 && count == 0; ++tries) {
        if (TAVRO_Read(handle, in, 4, &count) != ERR_OK) return 4;
        if (count == 0) sleep_ms(10);
    }
    if (count != 1) return 4;
    if (in[0].Id != 0x123 || in[0].Size != 2 || in[0].Data[0] != 0xBE ||
        in[0].Data[1] != 0xEF || in[0].Flags != FLAG_STANDARD || in[1].Id != 0)
        return 5;

    if (TAVRO_Ioctl(handle, REQ_GET_STATUS, (uintptr_t)&status) != ERR_OK)
        return 6;
    if (status != 0x21) return 6;

    if (TAVRO_Close(handle) != ERR_OK) return 7;
    if (TAVRO_Close(handle) != ERR_BAD_HANDLE) return 8;
    return 0;
}
