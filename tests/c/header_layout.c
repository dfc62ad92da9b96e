/* Compiles the public header as C11 and checks every record's layout. */
#include <stddef.h>
#include "tavro_api.h"

/* The offsets leave no padding: Id fills bytes 0 to 3, Size byte 4, Data bytes 5 to 12, Flags byte
   13 and Timestamp bytes 14 and 15, which makes 16. */
_Static_assert(sizeof(CanMessage) == 16, "CanMessage size");
_Static_assert(offsetof(CanMessage, Id) == 0, "Id");
_Static_assert(offsetof(CanMessage, Size) == 4, "Size");
_Static_assert(offsetof(CanMessage, Data) == 5, "Data");
_Static_assert(offsetof(CanMessage, Flags) == 13, "Flags");
_Static_assert(offsetof(CanMessage, Timestamp) == 14, "Timestamp");
_Static_assert(sizeof(HardwareInfo) == 8, "HardwareInfo size");
_Static_assert(offsetof(HardwareInfo, HwVersion) == 4, "HwVersion");
_Static_assert(offsetof(HardwareInfo, SwVersion) == 5, "SwVersion");
_Static_assert(offsetof(HardwareInfo, LinkType) == 6, "LinkType");
_Static_assert(sizeof(ApiVersion) == 3, "ApiVersion size");
_Static_assert(offsetof(ApiVersion, Patch) == 2, "Patch");
_Static_assert(sizeof(CodeMask) == 8 && offsetof(CodeMask, Mask) == 4,
               "CodeMask");
_Static_assert(sizeof(BitTiming) == 2 && offsetof(BitTiming, Btr1) == 1,
               "BitTiming");
_Static_assert(sizeof(FilterEntry) == 16, "FilterEntry size");
_Static_assert(offsetof(FilterEntry, Mask) == 4, "FilterEntry Mask");
_Static_assert(offsetof(FilterEntry, Extended) == 8, "FilterEntry Extended");
/* The entries start at 4, so entry 1 lies at 4 + 16 = 20; the total size below follows the same
   sum for TAVRO_MAX_FILTERS entries. */
_Static_assert(offsetof(FilterList, Entries) == 4, "FilterList entries at 4");
_Static_assert(offsetof(FilterList, Entries[1]) == 20,
               "FilterList entry 1 at 20");
_Static_assert(sizeof(FilterList) == 4 + 16 * TAVRO_MAX_FILTERS,
               "FilterList size");

/* The exit code names the step that failed: 1 for the version request, 2 for an unexpected
   version, 3 for the error text's length. */
int main(void) {
    /* Every function must be callable from C with these types. */
    int32_t (*open_fn)(const char *, int32_t) = TAVRO_Open;
    int32_t (*ioctl_fn)(int32_t, uint32_t, uintptr_t) = TAVRO_Ioctl;
    char buf[32];
    ApiVersion v = {0, 0, 0};
    (void)open_fn;
    /* Nothing has been opened at this point, so the version request has to succeed with handle 0. */
    if (ioctl_fn(0, REQ_GET_API_VERSION, (uintptr_t)&v) != ERR_OK) return 1;
    if (v.Major != 1 || v.Minor != 8 || v.Patch != 0) return 2;
    return TAVRO_GetErrorString(ERR_OK, buf, sizeof buf - 1) == 9 ? 0 : 3;
}
