// CDaoException: the one error the DAO stand-in reports, thrown by pointer as MFC does
// (catch (CDaoException* e) { ...; e->Delete(); }).
#pragma once

#include "platform/dao/DaoConstants.h"
#include "platform/oleaut/WinTypes.h"

#include <string>

// Base of the framework's exceptions, thrown by pointer and freed with Delete().
class CException
{
  public:
    CException() = default;
    CException(const CException&) = default;
    CException& operator=(const CException&) = default;
    virtual ~CException() = default;

    // Frees an exception that was thrown by pointer.
    void Delete() { delete this; }
    // Copies the error text into the buffer (always terminated); FALSE when there is none.
    virtual BOOL GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext = nullptr) const;
};

// One DAO error: number, text and the object that raised it.
struct CDaoErrorInfo {
    long m_lErrorCode = 0;
    std::string m_strSource;
    std::string m_strDescription;
    std::string m_strHelpFile;
    long m_lHelpContext = 0;
};

class CDaoException : public CException
{
  public:
    CDaoException();
    CDaoException(long errorCode, std::string description, std::string source, int afxDaoError = NO_AFX_DAO_ERROR);
    CDaoException(const CDaoException& other);
    CDaoException& operator=(const CDaoException& other);
    ~CDaoException() override;

    // Number of errors in the engine's error collection (always 1 here: the one in m_pErrorInfo).
    short GetErrorCount() const { return m_pErrorInfo ? 1 : 0; }
    // Loads error nIndex of the collection into m_pErrorInfo (only index 0 exists).
    void GetErrorInfo(int nIndex);
    BOOL GetErrorMessage(char* lpszError, UINT nMaxError, UINT* pnHelpContext = nullptr) const override;

    // Never null for an exception thrown by this library.
    CDaoErrorInfo* m_pErrorInfo = nullptr;
    SCODE m_scode = 0;
    int m_nAfxDaoError = NO_AFX_DAO_ERROR;
};

namespace dcs::dao
{

// DAO/Jet error numbers used by the stand-in.
enum DaoError : long {
    kErrNoCurrentRecord = 3021,   // No current record.
    kErrDuplicateKey = 3022,      // duplicate values in the index, primary key, or relationship
    kErrFileNotFound = 3024,      // Could not find file '|'.
    kErrReadOnly = 3027,          // Cannot update. Database or object is read-only.
    kErrDiskFull = 3026,          // Not enough space on disk.
    kErrDiskIo = 3043,            // Disk or network error.
    kErrInvalidPath = 3044,       // '|' is not a valid path.
    kErrFileInUse = 3045,         // Could not use '|'; file already in use.
    kErrCantOpen = 3051,          // could not open the file '|'.
    kErrUnknownField = 3265,      // Item not found in this collection.
    kErrObjectExists = 3012,      // Object '|' already exists.
    kErrNoIndex = 3019,           // Operation invalid without a current index.
    kErrTooFewParameters = 3061,  // Too few parameters. Expected |.
    kErrSyntax = 3075,            // Syntax error in query expression '|'.
    kErrCriteriaSyntax = 3077,    // Syntax error in expression.
    kErrTableNotFound = 3078,     // cannot find the input table or query '|'.
    kErrUndefinedFunction = 3085, // Undefined function '|' in expression.
    kErrInvalidSql = 3129,        // Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', ...
    kErrInvalidBookmark = 3159,   // Not a valid bookmark.
    kErrFieldTooSmall = 3163,     // The field is too small to accept the amount of data.
    kErrRecordDeleted = 3167,     // Record is deleted.
    kErrNoUniqueIndex = 3173,     // No unique index found for the referenced field of the primary table.
    kErrLocked = 3218,            // Could not update; currently locked.
    kErrRelatedRecords = 3200,    // The record cannot be deleted or changed because table '|' includes related records.
    kErrRelatedRecordRequired =
        3201,                    // You cannot add or change a record because a related record is required in table '|'.
    kErrDatabaseExists = 3204,   // Database already exists.
    kErrNotInTransaction = 3034, // You tried to commit or rollback without first beginning a transaction.
    kErrTransactionSchema = 3246,  // Operation not supported in transactions.
    kErrNotSupported = 3251,       // Operation is not supported for this type of object.
    kErrFieldInIndex = 3280,       // Can't delete a field that is part of an index or is needed by the system.
    kErrInRelationship = 3303,     // Can't delete or change '|'. It is part of one or more relationships.
    kErrNullInRequired = 3314,     // The field '|' cannot contain a Null value because Required is True.
    kErrUnrecognizedFormat = 3343, // Unrecognized database format '|'.
    kErrOverflow = 3349,           // Numeric field overflow.
    kErrRelationViolation = 3378,  // Existing data violates referential integrity rules.
    kErrNotOpen = 3420,            // Object invalid or no longer set.
    kErrConversion = 3421,         // Data type conversion error.
    kErrTypeMismatch = 3464,       // Data type mismatch in criteria expression.
    kErrUpdateWithoutEdit = 3020,  // Update or CancelUpdate without AddNew or Edit.
    kErrInvalidArgument = 3001,    // Invalid argument.
    kErrInvalidOperation = 3219,   // Invalid operation.
    kErrReserved = 3000,           // Reserved error (|); there is no message for this error.
};

// Throws a new CDaoException with the given number, text and source.
[[noreturn]] void ThrowDao(long code, const std::string& description, const std::string& source);

} // namespace dcs::dao
