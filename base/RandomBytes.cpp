#include "base/RandomBytes.h"

#include <cerrno>
#include <sys/random.h>

bool fillRandomBytes(unsigned char* bytes, size_t count)
{
    size_t got = 0;
    while (got < count) {
        ssize_t n = ::getrandom(bytes + got, count - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}
