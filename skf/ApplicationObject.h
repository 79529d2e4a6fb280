/* CApplicationObject: what an SKF application handle (HAPPLICATION) points
 * to.  The token has one application; this object carries the PIN
 * operations with the PIN policy (the placeholder PIN that brings up the PIN
 * prompt, the strength rule for new PINs, retry counts from the token's
 * 63Cx), the container operations (single-certificate mode marked by a "#2"
 * name suffix) and the SKF file layer kept in numbered token files.
 *
 * Several IApplication operations share a name with a device-operator
 * operation on token files or containers; inside the class, call the
 * operator's ones qualified (CDeviceOperator::WriteCosFile, ...). */
#ifndef BRIO_SKF_APPLICATION_OBJECT_H
#define BRIO_SKF_APPLICATION_OBJECT_H

#include <stdint.h>

#include <functional>
#include <vector>

#include "skf/DialogObject.h"
#include "skf/skf.h"

/* The SKF file layer on the token. */
#define SKF_APP_NAME_FIELD 64u
#define SKF_OBJECT_RECORD_FILE 0xD000u
#define SKF_OBJECT_RECORD_COUNT 4u
#define SKF_OBJECT_RECORD_LEN 148u
#define SKF_OBJECT_RECORD_FILE_LEN (SKF_OBJECT_RECORD_COUNT * SKF_OBJECT_RECORD_LEN)
#define SKF_DATA_OBJECT_FILE_BASE 0xD020u
#define SKF_DATA_OBJECT_FILES_PER_RECORD 32u
#define SKF_DATA_OBJECT_PIECE 24576u
#define SKF_NO_RECORD 0xFFFFFFFFu
/* Content above one piece is stored behind an 8-byte header: the magic
 * followed by the content length (u32, little-endian). */
#define SKF_OBJECT_MAGIC "VEXA"
#define SKF_OBJECT_MAGIC_LEN 4u
#define SKF_OBJECT_HEADER_LEN 8u
/* One object's stored bytes must fit the 32 files of its record. */
#define SKF_OBJECT_CONTENT_MAX (SKF_DATA_OBJECT_FILES_PER_RECORD * SKF_DATA_OBJECT_PIECE - SKF_OBJECT_HEADER_LEN)
/* Name fields of a record (characters, no terminator needed). */
#define SKF_OBJECT_NAME_FIELD 64u
#define SKF_OBJECT_NAME_MAX 63u
/* The marks a record's in-use byte carries (0 and 0xFF: a free record; any
 * other value: damaged).  Live: the content reads.  Raw unfinished: the
 * first file is being written raw (earlier versions of this layer also left
 * it over the header form being written): its content does not read, its
 * size is the first file's unless the file begins with the header that
 * agrees with the files.  Header unfinished: the first file is being made
 * again in the header form, so a new file's fill in it is that form not
 * yet written.  skf/README.md, "The file layer on the token", gives every
 * state as a row. */
#define SKF_RECORD_LIVE 1u
#define SKF_RECORD_RAW_UNFINISHED 2u
#define SKF_RECORD_HEADER_UNFINISHED 3u

class IApplication {
public:
    virtual ~IApplication() {}

    virtual unsigned int VerifyPIN(unsigned int ulPINType, char *pszPin, unsigned int *pulRetryCount) = 0;
    virtual unsigned int ChangePIN(unsigned int ulPINType, char *pszOldPin, char *pszNewPin,
                                   unsigned int *pulRetryCount) = 0;
    virtual unsigned int UnlockPIN(char *pszAdminPin, char *pszNewUserPin, unsigned int *pulRetryCount) = 0;
    virtual unsigned int GetPINStatus(unsigned int ulPINType, unsigned int *pulMaxRetry, unsigned int *pulRemainRetry,
                                      bool *pbDefault) = 0;
    virtual unsigned int ClearAuthCode() = 0;
    virtual unsigned int EnumCosFile(char *pszFileList, unsigned int *pulSize) = 0;
    virtual unsigned int GetCosFileInfo(char *pszFileName, Struct_FILEATTRIBUTE *pFileInfo) = 0;
    virtual unsigned int CreateCosFile(char *pszFileName, unsigned int ulFileSize, unsigned int ulReadRights,
                                       unsigned int ulWriteRights) = 0;
    virtual unsigned int DeleteCosFile(char *pszFileName) = 0;
    virtual unsigned int WriteCosFile(char *pszFileName, unsigned int ulOffset, unsigned char *pbData,
                                      unsigned int ulLength) = 0;
    virtual unsigned int ReadCosFile(char *pszFileName, unsigned int ulOffset, unsigned int ulSize,
                                     unsigned char *pbOut, unsigned int *pulOutLen) = 0;
    virtual unsigned int EnumContainer(char *pszNames, unsigned int *pulSize) = 0;
    virtual unsigned int CreateContainer(char *pszName, void **phContainer) = 0;
    virtual unsigned int DeleteContainer(char *pszName) = 0;
    virtual unsigned int OpenContainer(char *pszName, void **phContainer) = 0;
};

class CApplicationObject : public CDialogObject, public IApplication {
public:
    explicit CApplicationObject(CDeviceContext *pDeviceContext);
    ~CApplicationObject() override;

    /* At most 63 characters of the name. */
    void SetApplicationName(char *pszName);
    const char *GetApplicationName() const { return m_szAppName; }

    /* PINs. */
    unsigned int VerifyPIN(unsigned int ulPINType, char *pszPin, unsigned int *pulRetryCount) override;
    unsigned int ChangePIN(unsigned int ulPINType, char *pszOldPin, char *pszNewPin,
                           unsigned int *pulRetryCount) override;
    unsigned int UnlockPIN(char *pszAdminPin, char *pszNewUserPin, unsigned int *pulRetryCount) override;
    unsigned int GetPINStatus(unsigned int ulPINType, unsigned int *pulMaxRetry, unsigned int *pulRemainRetry,
                              bool *pbDefault) override;
    unsigned int ClearAuthCode() override;

    /* Containers. */
    unsigned int EnumContainer(char *pszNames, unsigned int *pulSize) override;
    unsigned int CreateContainer(char *pszName, void **phContainer) override;
    unsigned int DeleteContainer(char *pszName) override;
    unsigned int OpenContainer(char *pszName, void **phContainer) override;
    /* A new array with the name less a trailing "#2"; null when too long. */
    static char *NewContainerName(char *pszName, bool *pbSingleCert);

    /* The SKF file layer. */
    unsigned int EnumCosFile(char *pszFileList, unsigned int *pulSize) override;
    unsigned int GetCosFileInfo(char *pszFileName, Struct_FILEATTRIBUTE *pFileInfo) override;
    unsigned int CreateCosFile(char *pszFileName, unsigned int ulFileSize, unsigned int ulReadRights,
                               unsigned int ulWriteRights) override;
    unsigned int DeleteCosFile(char *pszFileName) override;
    unsigned int WriteCosFile(char *pszFileName, unsigned int ulOffset, unsigned char *pbData,
                              unsigned int ulLength) override;
    unsigned int ReadCosFile(char *pszFileName, unsigned int ulOffset, unsigned int ulSize, unsigned char *pbOut,
                             unsigned int *pulOutLen) override;

    using CDialogObject::ChangePIN;
    using CDialogObject::CreateContainer;
    using CDialogObject::DeleteContainer;
    using CDialogObject::EnumContainer;
    using CDialogObject::GetPINStatus;
    using CDialogObject::VerifyPIN;

private:
    /* Where an object's bytes are: raw in its first file, or behind the
     * header in files of one piece each.  A header counts only when its
     * length agrees with the object's files.  byMark: the record's mark;
     * under an unfinished one the files give the length in that form, but
     * the content cannot be read until it is written whole. */
    struct ObjectLayout {
        bool bHeader;
        unsigned int ulContentLen;
        unsigned char byMark = SKF_RECORD_LIVE;
        bool Unfinished() const { return byMark != SKF_RECORD_LIVE; }
    };
    /* What a deletion of a token file that is to be made again did, by the
     * token's answer or, after a failure, by a look. */
    enum class Deletion { Untouched, Gone, Unknown };

    /* The PIN results that carry a retry count (63Cx) as SAR codes. */
    static unsigned int PinFailure(unsigned int ulRet, unsigned int *pulRetryCount);
    /* A new container object on the container of a name already stripped
     * of its "#2". */
    unsigned int OpenStrippedContainer(const char *pszName, void **phContainer);

    /* One file operation under the device lock (recursive: the SKF frame
     * may hold it already), with what the file cache holds trusted only
     * while the file layer's change counter and the connection are as they
     * were when it was read; a failed operation leaves nothing trusted. */
    unsigned int UnderFileLock(const char *pszOperation, const std::function<unsigned int()> &fnWork);
    /* Nothing of the file cache is trusted any more. */
    void ForgetFiles();
    /* The object record file into the cache, unless the cache holds it: a
     * missing file has no records, a short one only what it holds. */
    unsigned int LoadObjectRecords(const char *pszOperation);
    /* The first occupied record holding exactly this application and file
     * name. */
    unsigned int IsRecordExist(const char *pszAppName, const char *pszFileName);
    /* An occupied record that its own file name finds (this application's,
     * a readable name, no earlier record of that name): the records listed. */
    bool IsReachableRecord(unsigned int ulIndex);
    /* The first record whose in-use byte is 0 or 0xFF. */
    unsigned int FindFreeRecord();
    /* The first record whose in-use byte is 0 or 0xFF, else the first
     * occupied one that no name reaches. */
    unsigned int FindAvailabeRecordIndex();
    /* The named record of a file operation, reloaded under the device lock;
     * SAR_FILE_NOT_EXIST when no occupied record has the name. */
    unsigned int FindLiveRecord(const char *pszOperation, const char *pszFileName, unsigned int *pulIndex);
    /* The object's layout, from the file cache when it holds it. */
    unsigned int ReadObjectLayout(unsigned int ulIndex, ObjectLayout *pLayout);
    unsigned int ReadLayoutFromToken(unsigned int ulIndex, ObjectLayout *pLayout);
    /* The layout of a record under an unfinished mark, from its files'
     * sizes and the first file's first bytes. */
    unsigned int ReadUnfinishedLayout(unsigned int ulIndex, unsigned char byMark, ObjectLayout *pLayout);
    /* Stored bytes (header included) at ulStoredOffset, across the pieces. */
    unsigned int ReadStoredBytes(unsigned int ulIndex, unsigned int ulStoredOffset, unsigned char *pbOut,
                                 unsigned int ulLength);
    unsigned int WriteStoredBytes(unsigned int ulIndex, unsigned int ulStoredOffset, const unsigned char *pbData,
                                  unsigned int ulLength);
    /* Writes content of at most the object's length in the object's form:
     * through a copy in a free record when there is one and room, else in
     * place. */
    unsigned int WriteObject(unsigned int ulIndex, unsigned char *pbData, unsigned int ulLength);
    unsigned int BeginsWithMagic(unsigned int ulIndex, const ObjectLayout &stLayout, const unsigned char *pbData,
                                 unsigned int ulLength, bool *pbMagic);
    unsigned int NewStoredImage(unsigned int ulIndex, const ObjectLayout &stLayout, const unsigned char *pbData,
                                unsigned int ulLength, bool bHeader, std::vector<unsigned char> *pvImage);
    unsigned int WriteObjectCopy(unsigned int ulIndex, unsigned int ulTo, const ObjectLayout &stOld,
                                 const std::vector<unsigned char> &vImage, bool bHeader);
    /* Raw content that would begin with the magic, stored in place in the
     * header form (vImage: the new stored bytes, of which the first
     * ulWritten of the content are the caller's); once the first file is
     * gone the change is finished, never undone, unless the token has no
     * room for the new first file: then the old bytes are put back. */
    unsigned int RewriteWithHeader(unsigned int ulIndex, const ObjectLayout &stOld,
                                   const std::vector<unsigned char> &vImage, unsigned int ulWritten);
    /* The whole content written into an unfinished object's files in its
     * form, and the record marked live. */
    unsigned int FinishObject(unsigned int ulIndex, const ObjectLayout &stLayout, const unsigned char *pbData);
    /* Record ulIndex of the cache as every record is written: its mark, the
     * rights flag, 1, its first file, this application's name and the file
     * name (ulNameLen characters). */
    void BuildRecord(unsigned int ulIndex, unsigned char byMark, bool bRights, const unsigned char *pbName,
                     unsigned int ulNameLen);
    /* Writes cached record ulIndex to the token, again while unanswered. */
    unsigned int WriteRecord(unsigned int ulIndex);
    /* Sets the record's mark and writes it (WriteRecord). */
    unsigned int MarkRecord(unsigned int ulIndex, unsigned char byMark);
    /* Frees the record on the token, then deletes the object's own files. */
    unsigned int FreeRecord(unsigned int ulIndex);
    /* After a failed record write that may have landed: the record freed,
     * then the ulPieces files it names deleted (kept when the freeing
     * fails). */
    void AbandonRecord(unsigned int ulIndex, unsigned int ulPieces);
    /* Creates a file of a run, replacing one that a cut left there. */
    unsigned int CreatePieceFile(unsigned short usFileID, unsigned short usLen);
    /* Deletes every file of the free records' runs. */
    unsigned int ClearFreeRuns();
    /* The files of record ulIndex for content of ulSize bytes. */
    unsigned int CreateDataObjectFiles(unsigned int ulIndex, unsigned int ulSize);
    /* Deletes files ulFromPiece to ulToPiece - 1 of the record's run, past
     * missing ones. */
    unsigned int ClearDataObjectFiles(unsigned int ulIndex, unsigned int ulFromPiece = 0,
                                      unsigned int ulToPiece = SKF_DATA_OBJECT_FILES_PER_RECORD);
    /* Writes cached record ulIndex (only that one) to the record file. */
    unsigned int SaveDataObjRecord(unsigned int ulIndex);
    /* The cache into a record file of ulOldSize bytes, too short for it:
     * once the short file is seen gone the whole one is finished; after a
     * failure the short file is as it was, or the record file is in doubt. */
    unsigned int RebuildObjectRecordFile(uint32_t ulOldSize);
    /* Deletes a token file of ulOldSize bytes that is to be made again with
     * ulNewSize (the token cannot resize a file): only when the device
     * information shows room for the new one, and a failed deletion is
     * looked at.  *pDeletion says what the token holds; the result is the
     * deletion's failure, or SAR_NO_ROOM, unless the file is gone. */
    unsigned int DeleteToRemake(unsigned short usFileID, unsigned int ulOldSize, unsigned int ulNewSize,
                                Deletion *pDeletion);
    /* After DeleteToRemake: the file brought to pbNew (ulNewLen bytes) by
     * looking; when the token answers that it has no room for it, the old
     * bytes (pbOld, ulOldLen) are brought back instead and SAR_NO_ROOM
     * answered.  fnBeforeNew and fnBeforeOld run before each (the marks a
     * record needs while its file is made). */
    unsigned int RemakeTokenFile(unsigned short usFileID, const unsigned char *pbNew, unsigned int ulNewLen,
                                 const unsigned char *pbOld, unsigned int ulOldLen,
                                 const std::function<unsigned int()> &fnBeforeNew,
                                 const std::function<unsigned int()> &fnBeforeOld);
    /* The size of a token file, asked again while the answer is lost:
     * 0 (there), SW_FILE_NOT_FOUND, or the last failure. */
    unsigned int LookAtTokenFile(unsigned short usFileID, uint32_t *pulSize);
    /* A token file of ulLength bytes holding pbData, by what the token is
     * seen to hold: created when missing, written when of that size; a file
     * of another size is left alone.  bMissing: the caller saw it gone. */
    unsigned int BringTokenFile(unsigned short usFileID, const unsigned char *pbData, unsigned int ulLength,
                                bool bMissing);

    char m_szAppName[SKF_APP_NAME_FIELD];
    unsigned char m_pbRecords[SKF_OBJECT_RECORD_FILE_LEN];  /* image of the object record file */
    /* The file cache: the record file image and its size on the token
     * (m_bRecordFile: the file exists), the layouts of the objects, and
     * the change counter and connection generation they were read under. */
    bool m_bRecordsKnown;
    bool m_bRecordFile;
    uint32_t m_ulRecordFileSize;
    /* A rebuild of the record file failed after the short file may have
     * gone: what the token holds is not known until it is read again. */
    bool m_bRecordFileInDoubt;
    bool m_pbLayoutKnown[SKF_OBJECT_RECORD_COUNT];
    ObjectLayout m_pstLayouts[SKF_OBJECT_RECORD_COUNT];
    unsigned long long m_ullChangesSeen;
    unsigned long long m_ullConnectionSeen;
};

#endif
