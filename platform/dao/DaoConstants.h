// DAO constants: field types, attributes, open types and options, relation attributes.
// The values are those of the DAO type library, so code written for DAO keeps its numbers.
#pragma once

// Field types (Field.Type).
constexpr short dbBoolean = 1;
constexpr short dbByte = 2;
constexpr short dbInteger = 3;
constexpr short dbLong = 4;
constexpr short dbCurrency = 5;
constexpr short dbSingle = 6;
constexpr short dbDouble = 7;
constexpr short dbDate = 8;
constexpr short dbBinary = 9;
constexpr short dbText = 10;
constexpr short dbLongBinary = 11;
constexpr short dbMemo = 12;
constexpr short dbGUID = 15;
constexpr short dbBigInt = 16;
constexpr short dbVarBinary = 17;
constexpr short dbChar = 18;
constexpr short dbNumeric = 19;
constexpr short dbDecimal = 20;
constexpr short dbFloat = 21;
constexpr short dbTime = 22;
constexpr short dbTimeStamp = 23;

// Field attributes (Field.Attributes).
constexpr long dbFixedField = 0x1;
constexpr long dbVariableField = 0x2;
constexpr long dbAutoIncrField = 0x10;
constexpr long dbUpdatableField = 0x20;
constexpr long dbSystemField = 0x2000;
constexpr long dbHyperlinkField = 0x8000;
constexpr long dbDescending = 0x1;

// Recordset types.
constexpr int dbOpenTable = 1;
constexpr int dbOpenDynaset = 2;
constexpr int dbOpenSnapshot = 4;
constexpr int dbOpenForwardOnly = 8;
constexpr int dbOpenDynamic = 16;
constexpr int AFX_DAO_USE_DEFAULT_TYPE = -1;

// Recordset and Execute options.
constexpr int dbDenyWrite = 0x1;
constexpr int dbDenyRead = 0x2;
constexpr int dbReadOnly = 0x4;
constexpr int dbAppendOnly = 0x8;
constexpr int dbInconsistent = 0x10;
constexpr int dbConsistent = 0x20;
constexpr int dbSQLPassThrough = 0x40;
constexpr int dbFailOnError = 0x80;
constexpr int dbForwardOnly = 0x100;
constexpr int dbSeeChanges = 0x200;
constexpr int dbRunAsync = 0x400;
constexpr int dbExecDirect = 0x800;

// Edit modes (Recordset.EditMode).
constexpr short dbEditNone = 0;
constexpr short dbEditInProgress = 1;
constexpr short dbEditAdd = 2;

// Relation attributes.
constexpr long dbRelationUnique = 0x1;
constexpr long dbRelationDontEnforce = 0x2;
constexpr long dbRelationInherited = 0x4;
constexpr long dbRelationUpdateCascade = 0x100;
constexpr long dbRelationDeleteCascade = 0x1000;
constexpr long dbRelationLeft = 0x1000000;
constexpr long dbRelationRight = 0x2000000;

// Table definition attributes.
constexpr long dbAttachExclusive = 0x10000;
constexpr long dbAttachSavePWD = 0x20000;
constexpr long dbSystemObject = static_cast<long>(0x80000002u);
constexpr long dbAttachedTable = 0x40000000;
constexpr long dbAttachedODBC = 0x20000000;
constexpr long dbHiddenObject = 0x1;

// Database options and versions (CDaoWorkspace::CompactDatabase, CDaoDatabase::Create).
constexpr int dbEncrypt = 0x2;
constexpr int dbDecrypt = 0x4;
constexpr int dbVersion10 = 0x1;
constexpr int dbVersion11 = 0x8;
constexpr int dbVersion20 = 0x10;
constexpr int dbVersion30 = 0x20;
constexpr int dbVersion40 = 0x40;

// Collating orders (locale texts).
#define dbLangGeneral ";LANGID=0x0409;CP=1252;COUNTRY=0"

// Information levels of the Get...Info calls.
constexpr unsigned long AFX_DAO_PRIMARY_INFO = 0x1;
constexpr unsigned long AFX_DAO_SECONDARY_INFO = 0x2;
constexpr unsigned long AFX_DAO_ALL_INFO = 0x3;

// MFC's own DAO error kinds (CDaoException::m_nAfxDaoError).
constexpr int NO_AFX_DAO_ERROR = 0;
constexpr int AFX_DAO_ERROR_ENGINE_INITIALIZATION = 1;
constexpr int AFX_DAO_ERROR_DFX_BIND = 2;
constexpr int AFX_DAO_ERROR_OBJECT_NOT_OPEN = 3;
