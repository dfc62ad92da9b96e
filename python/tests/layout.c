/* Prints the size, alignment and field offsets of every public record, and
 * the constants the Python package repeats, for test_layout.py:
 *   record NAME SIZE ALIGN
 *   field RECORD NAME OFFSET SIZE
 *   const NAME VALUE                                                      */
#include <stdalign.h>
#include <stddef.h>
#include <stdio.h>

#include "tavro_api.h"

/* Each macro stringizes its argument and lets the compiler work out the numbers, so the output
   shows the layout this very compiler and target give the header. main prints each record line
   ahead of its field lines, then the constants, and returns 0. The lists are written by hand: a
   name missing from main is missing from the output. */
#define RECORD(t) printf("record %s %zu %zu\n", #t, sizeof(t), alignof(t))
/* sizeof does not evaluate its operand, so the null pointer is never followed. An array field
   counts whole: Entries gives 64 * 16 = 1024. */
#define FIELD(t, f) \
    printf("field %s %s %zu %zu\n", #t, #f, offsetof(t, f), sizeof(((t *)0)->f))
/* The cast gives signed and unsigned constants one format: ERR_GENERIC prints as -1,
   STATUS_OVERRUN as 65536. */
#define CONST(c) printf("const %s %lld\n", #c, (long long)(c))

int main(void) {
    /* The fields fill the 16 bytes without padding: 4 + 1 + 8 + 1 + 2. */
    RECORD(CanMessage);
    FIELD(CanMessage, Id);
    FIELD(CanMessage, Size);
    FIELD(CanMessage, Data);
    FIELD(CanMessage, Flags);
    FIELD(CanMessage, Timestamp);
    RECORD(HardwareInfo);
    FIELD(HardwareInfo, SerialNumber);
    FIELD(HardwareInfo, HwVersion);
    FIELD(HardwareInfo, SwVersion);
    FIELD(HardwareInfo, LinkType);
    RECORD(ApiVersion);
    FIELD(ApiVersion, Major);
    FIELD(ApiVersion, Minor);
    FIELD(ApiVersion, Patch);
    RECORD(CodeMask);
    FIELD(CodeMask, Code);
    FIELD(CodeMask, Mask);
    RECORD(BitTiming);
    FIELD(BitTiming, Btr0);
    FIELD(BitTiming, Btr1);
    RECORD(FilterEntry);
    FIELD(FilterEntry, Id);
    FIELD(FilterEntry, Mask);
    FIELD(FilterEntry, Extended);
    FIELD(FilterEntry, Reserved);
    RECORD(FilterList);
    FIELD(FilterList, Count);
    FIELD(FilterList, Reserved);
    FIELD(FilterList, Entries);

    CONST(ERR_OK);
    CONST(ERR_GENERIC);
    CONST(ERR_NO_DEVICE);
    CONST(ERR_SYSTEM);
    CONST(ERR_NO_MEMORY);
    CONST(ERR_NO_ELEMENT);
    CONST(ERR_BAD_HANDLE);
    CONST(ERR_IOCTL);
    CONST(ERR_MUTEX);
    CONST(ERR_COMMAND);
    CONST(ERR_LISTEN_ONLY);
    CONST(ERR_NOT_IMPLEMENTED);
    CONST(MODE_NORMAL);
    CONST(MODE_LISTEN_ONLY);
    CONST(FLAG_STANDARD);
    CONST(FLAG_EXTENDED);
    CONST(FLAG_REMOTE);
    CONST(FLAG_TIMESTAMP);
    CONST(STATUS_OVERRUN);
    CONST(STATUS_TX_DROPPED);
    CONST(STATUS_LINK_LOST);
    CONST(STATUS_TX_REFUSED);
    CONST(LINK_SERIAL);
    CONST(LINK_NETWORK);
    CONST(LINK_CAN);
    CONST(REQ_GET_HWINFO);
    CONST(REQ_SET_SPEED);
    CONST(REQ_SET_BTR);
    CONST(REQ_GET_STATUS);
    CONST(REQ_SET_TIMESTAMP);
    CONST(REQ_GET_API_VERSION);
    CONST(REQ_SET_FILTERS);
    CONST(TAVRO_MAX_FILTERS);
    return 0;
}
