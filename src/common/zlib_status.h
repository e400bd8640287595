// The words this project reports for a zlib status: miniz's status names, which
// scripts may match on, rather than zlib's own zError texts.
#pragma once

#include <zlib.h>

namespace talvo {

inline const char *zlib_status_words(int status) {
    switch (status) {
    case Z_NEED_DICT:
        return "need dictionary";
    case Z_ERRNO:
        return "file error";
    case Z_STREAM_ERROR:
        return "stream error";
    case Z_DATA_ERROR:
        return "data error";
    case Z_MEM_ERROR:
        return "out of memory";
    case Z_BUF_ERROR:
        return "buf error";
    case Z_VERSION_ERROR:
        return "version error";
    default:
        return "unknown error";
    }
}

} // namespace talvo
