// The reserved words of the SQL dialect: the SQL-92 words in alphabetical order, then the
// engine's own. A word token whose upper-cased text is one of them is a reserved word.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelo {

// Each value is the index of its text in kWords in KTblConst.cpp, so the order here and there must
// stay identical; the uint16_t base matches the index type of the sorted lookup table.
enum TReservedWord : std::uint16_t {
    rwABSOLUTE, rwACTION, rwADD, rwALL, rwALLOCATE, rwALTER, rwAND, rwANY, rwARE, rwAS, rwASC, rwASSERTION,
    rwAT, rwAUTHORIZATION, rwAVG, rwBEGIN, rwBETWEEN, rwBIT, rwBIT_LENGTH, rwBOTH, rwBY, rwCASCADE, rwCASCADED,
    rwCASE, rwCAST, rwCATALOG, rwCHAR, rwCHARACTER, rwCHAR_LENGTH, rwCHARACTER_LENGTH, rwCHECK, rwCLOSE,
    rwCOALESCE, rwCOLLATE, rwCOLLATION, rwCOLUMN, rwCOMMIT, rwCONNECT, rwCONNECTION, rwCONSTRAINT,
    rwCONSTRAINTS, rwCONTINUE, rwCONVERT, rwCORRESPONDING, rwCOUNT, rwCREATE, rwCROSS, rwCURRENT,
    rwCURRENT_DATE, rwCURRENT_TIME, rwCURRENT_TIMESTAMP, rwCURRENT_USER, rwCURSOR, rwDATE, rwDAY, rwDEALLOCATE,
    rwDEC, rwDECIMAL, rwDECLARE, rwDEFAULT, rwDEFERRABLE, rwDEFERRED, rwDELETE, rwDESC, rwDESCRIBE,
    rwDESCRIPTOR, rwDIAGNOSTICS, rwDISCONNECT, rwDISTINCT, rwDOMAIN, rwDOUBLE, rwDROP, rwELSE, rwEND,
    // The text of rwEND_EXEC is "END-EXEC"; the enum name replaces the hyphen with an underscore.
    rwEND_EXEC, rwESCAPE, rwEXCEPT, rwEXCEPTION, rwEXEC, rwEXECUTE, rwEXISTS, rwEXTERNAL, rwEXTRACT, rwFALSE,
    rwFETCH, rwFIRST, rwFLOAT, rwFOR, rwFOREIGN, rwFOUND, rwFROM, rwFULL, rwGET, rwGLOBAL, rwGO, rwGOTO,
    rwGRANT, rwGROUP, rwHAVING, rwHOUR, rwIDENTITY, rwIMMEDIATE, rwIN, rwINDICATOR, rwINITIALLY, rwINNER,
    rwINPUT, rwINSENSITIVE, rwINSERT, rwINT, rwINTEGER, rwINTERSECT, rwINTERVAL, rwINTO, rwIS, rwISNULL,
    rwISOLATION, rwJOIN, rwKEY, rwLANGUAGE, rwLAST, rwLEADING, rwLEFT, rwLEVEL, rwLIKE, rwLOCAL, rwLOWER,
    rwMATCH, rwMAX, rwMEMORY, rwMIN, rwMINUS, rwMINUTE, rwMODULE, rwMONTH, rwNAMES, rwNATIONAL, rwNATURAL,
    rwNCHAR, rwNEXT, rwNO, rwNOT, rwNULL, rwNULLIF, rwNUMERIC, rwOCTET_LENGTH, rwOF, rwON, rwONLY, rwOPEN,
    rwOPTION, rwOR, rwORDER, rwOUTER, rwOUTPUT, rwOVERLAPS, rwPAD, rwPARTIAL, rwPOSITION, rwPRECISION,
    rwPREPARE, rwPRESERVE, rwPRIMARY, rwPRIOR, rwPRIVILEGES, rwPROCEDURE, rwPUBLIC, rwREAD, rwREAL,
    rwREFERENCES, rwRELATIVE, rwRESTRICT, rwREVOKE, rwRIGHT, rwROLLBACK, rwROWS, rwSCHEMA, rwSCROLL, rwSECOND,
    rwSECTION, rwSELECT, rwSESSION, rwSESSION_USER, rwSET, rwSIZE, rwSMALLINT, rwSOME, rwSPACE, rwSQL,
    rwSQLCODE, rwSQLERROR, rwSQLSTATE, rwSUBSTRING, rwSUM, rwSYSTEM_USER, rwTABLE, rwTEMPORARY, rwTHEN, rwTIME,
    rwTIMESTAMP, rwTIMEZONE_HOUR, rwTIMEZONE_MINUTE, rwTO, rwTOP, rwTRAILING, rwTRANSACTION, rwTRANSLATE,
    rwTRANSLATION, rwTRIM, rwTRUE, rwUNION, rwUNIQUE, rwUNKNOWN, rwUPDATE, rwUPPER, rwUSAGE, rwUSER, rwUSING,
    rwVALUE, rwVALUES, rwVARCHAR, rwVARYING, rwVIEW, rwWHEN, rwWHENEVER, rwWHERE, rwWITH, rwWORK, rwWRITE,
    // The engine's own words start at rwPASSWORD. Some names differ from their text:
    // rwBLOB_COMPRESSION_LEVEL matches "BLOBCOMPRESSIONLEVEL" and rwLAST_AUTOINC matches
    // "LASTAUTOINC".
    rwYEAR, rwZONE, rwPASSWORD, rwBLOB_COMPRESSION_LEVEL, rwBLOB_BLOCK_SIZE, rwLAST_AUTOINC, rwMODIFY, rwNEW,
    rwINDEX, rwNOCASE, rwLTRIM, rwRTRIM, rwPOS, rwLENGTH, rwSYSDATE, rwNOW, rwTODATE, rwTOSTRING,
    rwAUTOINDEXES, rwNOAUTOINDEXES, rwQUARTER, rwWEEKDAY, rwDAYOFWEEK, rwDAYNAME, rwMONTHNAME, rwMSECOND,
    // Long and short spellings such as CEILING and CEIL, POWER and POW, or TRUNCATE and TRUNC are
    // separate words with separate codes.
    rwABS, rwCEILING, rwCEIL, rwFLOOR, rwMOD, rwPOWER, rwPOW, rwRANDOM, rwRAND, rwROUND, rwSIGN, rwTRUNCATE,
    rwTRUNC, rwSHL, rwSHR, rwXOR, rwHEX, 
    // rwNone is both the count of words and the result for text that is not a reserved word;
    // ReservedWordText turns it into "None".
    rwNone,
};
// Pins the count, so adding or removing a word forces the enum, the text table sized by rwNone and
// this number to be updated together.
static_assert(rwNone == 272);

// The text a word matches ("END-EXEC" never does: '-' always splits a word).
std::string_view ReservedWordText(TReservedWord word);
// The word whose text equals the upper-cased text, rwNone for other text.
TReservedWord FindReservedWord(std::string_view text);

}  // namespace kelo
