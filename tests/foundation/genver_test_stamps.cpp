// Stamp records for the version tests: a filled product, directory and
// version-control record, an unfilled customer record and two build words.
#include "foundation/genver.h"

namespace gen_stamps {
const char product[kRecordSize + 1] = "@(#)Fixture product       Widget v2.3.4                         "
                                      "                                                                ";
const char customer[kRecordSize + 1] = "@(#)[Customer version stamp space]                              "
                                       "                                                                ";
const char directory[kRecordSize + 1] = "@(#)[Directory] /build/here                                     "
                                        "                                                                ";
const char vcinfo[kRecordSize + 1] = "@(#)[VCInfo] https://example.org/repo 0123abc                   "
                                     "                                                                ";
// Word i is the big-endian word at byte 36 - 4i: word 9 first, word 0 last.
const unsigned char build_words[40] = {0xA0, 0xB0, 0xC0, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
} // namespace gen_stamps
