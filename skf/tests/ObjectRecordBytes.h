/* The bytes of the file layer's records and data files as every host
 * writes them, for tests that put them on a token or compare with it. */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "skf/ApplicationObject.h"

namespace object_record {

using Bytes = std::vector<unsigned char>;

/* Piece k of the run of record ulIndex. */
inline unsigned short DataFile(unsigned int ulIndex, unsigned int k)
{
    return (unsigned short)(SKF_DATA_OBJECT_FILE_BASE + SKF_DATA_OBJECT_FILES_PER_RECORD * ulIndex + k);
}

inline Bytes LE32(uint32_t ul)
{
    return Bytes{(unsigned char)ul, (unsigned char)(ul >> 8), (unsigned char)(ul >> 16), (unsigned char)(ul >> 24)};
}

/* Record ulIndex of application app naming file. */
inline Bytes Record(unsigned int ulIndex, const std::string &file, unsigned char byInUse, unsigned char byRights,
                    const std::string &app)
{
    Bytes v(SKF_OBJECT_RECORD_LEN, 0);
    v[0] = byInUse;
    v[1] = byRights;
    v[2] = 1;
    unsigned int ulFirst = DataFile(ulIndex, 0);
    v[4] = (unsigned char)ulFirst;
    v[5] = (unsigned char)(ulFirst >> 8);
    Bytes appLen = LE32((uint32_t)app.size()), fileLen = LE32((uint32_t)file.size());
    std::copy(appLen.begin(), appLen.end(), v.begin() + 12);
    std::copy(app.begin(), app.end(), v.begin() + 16);
    std::copy(fileLen.begin(), fileLen.end(), v.begin() + 80);
    std::copy(file.begin(), file.end(), v.begin() + 84);
    return v;
}

}  // namespace object_record
