/* An ICU data library with no entries, which the binary wheel carries in
 * place of ICU's 30 MB one (ORDEL_WHEEL). The core calls only
 * u_hasBinaryProperty and CaseMap's lower-casing in the root locale, whose
 * tables are compiled into ICU's common library itself; nothing looks data
 * up by name. ICU's own "stubdata" library is the same thing; Debian does
 * not ship it.
 *
 * ORDEL_ICU_DATA_ENTRY is the symbol the common library expects,
 * icudt<major>_dat; the library is named libicudata.so.<major>. */
#include <unicode/udata.h>

typedef struct {
  unsigned short header_size;
  unsigned char magic1;
  unsigned char magic2;
  UDataInfo info;
  char padding[8];
  unsigned int count;
  unsigned int reserved;
  unsigned int table_of_contents[4];
} OrdelEmptyIcuData;

extern const OrdelEmptyIcuData ORDEL_ICU_DATA_ENTRY;

const OrdelEmptyIcuData ORDEL_ICU_DATA_ENTRY = {
    32,
    0xda,
    0x27,
    {sizeof(UDataInfo), 0, U_IS_BIG_ENDIAN, U_CHARSET_FAMILY, sizeof(UChar), 0,
     {0x54, 0x6f, 0x43, 0x50}, /* "ToCP": a table of contents */
     {1, 0, 0, 0},
     {0, 0, 0, 0}},
    {0},
    0,
    0,
    {0, 0, 0, 0},
};
