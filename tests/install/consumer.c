/* A program built against the installed tree only: asks the library for its
 * version and for an error message, and checks both against the header. */
#include <stdio.h>
#include <string.h>

#include <tavro_api.h>

int main(void) {
    ApiVersion v = {0, 0, 0};
    int32_t r = TAVRO_Ioctl(0, REQ_GET_API_VERSION, (uintptr_t)&v);
    if (r != ERR_OK) {
        fprintf(stderr, "consumer: version request gave %d\n", (int)r);
        return 1;
    }
    char msg[64];
    int32_t n = TAVRO_GetErrorString(ERR_BAD_HANDLE, msg, sizeof msg - 1);
    printf("tavro_api %u.%u.%u: %s\n", v.Major, v.Minor, v.Patch, msg);
    if (v.Major != TAVRO_VERSION_MAJOR || v.Minor != TAVRO_VERSION_MINOR ||
        v.Patch != TAVRO_VERSION_PATCH || n <= 0 ||
        strstr(msg, "handle") == NULL)
        return 1;
    return 0;
}
