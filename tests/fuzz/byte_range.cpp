// Range headers against files of every size: the answer is 200, 206 or 416, a 206 range lies
// inside the file, a header that is not a bytes range gets the whole file, and the same header
// always gets the same answer.
#include "media/QuarnMediaSchemeHandler.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // Small files and files near the largest sizes both matter.
    uint64_t fileSize
        = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 4096) : in.ConsumeIntegral<uint64_t>();
    std::optional<std::string> header;
    if (in.ConsumeBool())
        header = in.ConsumeRemainingBytesAsString();

    ByteRangeAnswer answer = judgeByteRange(header, fileSize);
    ByteRangeAnswer again = judgeByteRange(header, fileSize);
    if (answer.status != again.status || answer.start != again.start || answer.end != again.end)
        std::abort();

    bool isBytesRange = header && header->rfind("bytes=", 0) == 0;
    switch (answer.status) {
    case 200:
        if (isBytesRange)
            std::abort(); // a bytes range is either served or refused
        if (answer.start != 0 || answer.end != (fileSize == 0 ? 0 : fileSize - 1))
            std::abort();
        break;
    case 206:
        if (!isBytesRange || fileSize == 0 || answer.start > answer.end || answer.end >= fileSize)
            std::abort();
        break;
    case 416:
        if (!isBytesRange)
            std::abort();
        break;
    default:
        std::abort();
    }
    return 0;
}
