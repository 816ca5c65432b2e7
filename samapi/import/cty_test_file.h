// A small cty.dat of the tests' own, in the real file's layout (CR LF lines,
// indented alias lines, aliases over several lines), with what the matching rules
// need: exact callsigns, every kind of override, prefixes of several lengths, two
// entities of one award only ("*"), a callsign two entities list, an entity whose
// primary prefix is no real prefix, parentheses in a name.
#ifndef CALLDESK_SAMAPI_IMPORT_CTY_TEST_FILE_H_
#define CALLDESK_SAMAPI_IMPORT_CTY_TEST_FILE_H_

#include <string>

namespace samapi::import::testing {

inline std::string TestCtyDat() {
  return "Fed. Rep. of Germany:     14:  28:  EU:   51.00:   -10.00:    -1.0:  DL:\r\n"
         "    DA,DB,DC,DD,DF,DG,DH,DJ,DK,DL,DM,DN,DO,DP,DQ,DR,=DL/K1ABC/P;\r\n"
         "Asiatic Turkey:           20:  39:  AS:   39.18:   -35.65:    -2.0:  TA:\r\n"
         "    TA,TB,TC,YM;\r\n"
         "European Turkey:          20:  39:  EU:   41.02:   -28.97:    -2.0:  *TA1:\r\n"
         "    TA1,TB1,TC1,YM1,=TA2ZF/1;\r\n"
         "United States of America: 05:  08:  NA:   37.60:    91.87:     5.0:  K:\r\n"
         "    AA,AB,K,N,W,=N2NL/MM(7),\r\n"
         "    K0(4)[7],W6(3)[6],\r\n"
         "    =K1XX/KH6{OC}<21.30/157.80>~10~;\r\n"
         "Alaska:                   01:  01:  NA:   61.40:   148.87:     8.0:  KL:\r\n"
         "    AL,KL,NL,WL,=W1AW/KL7(1)[2];\r\n"
         "Austria:                  15:  28:  EU:   47.33:   -13.33:    -1.0:  OE:\r\n"
         "    OE,=4U1VIC;\r\n"
         "Vienna Intl Ctr:          15:  28:  EU:   48.20:   -16.30:    -1.0:  *4U1V:\r\n"
         "    =4U1VIC,=4U2U;\r\n"
         "Conway Reef:              32:  56:  OC:  -22.00:  -175.00:   -12.0:  3D2/c:\r\n"
         "    =3D2C,=3D2CR;\r\n"
         "Cocos (Keeling) Islands:  29:  54:  OC:  -12.15:   -96.82:    -6.5:  VK9C:\r\n"
         "    AX9C,AX9Y,VH9C,VH9Y,VI9C,VI9Y,VJ9C,VJ9Y,VK9C,VK9Y,VL9C,VL9Y,VM9C,VM9Y,VN9C,VN9Y,\r\n"
         "    VZ9C,VZ9Y;\r\n";
}

}  // namespace samapi::import::testing

#endif  // CALLDESK_SAMAPI_IMPORT_CTY_TEST_FILE_H_
