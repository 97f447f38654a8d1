// The blocks are shared with callers that fill them by offset: their layout is fixed.
#include <cstddef>
#include <type_traits>

#include "zorp1/zorp1.h"

// Turns a wrong offset into a build error that names the field: a misplaced Data gives
// "MemoryBlock.Data moved". The check is made at compile time and leaves no code behind.
#define ZORP1_AT(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " moved")

// With 4-byte pointers the fields behind a pointer would move to lower offsets, so such a build
// stops here.
static_assert(sizeof(void*) == 8, "the blocks are laid out for 64-bit pointers");

// Sizes are checked beside the offsets: a field appended at the end moves no other field, yet
// changes the block's size and the step between array elements.
static_assert(sizeof(MemoryBlock) == 16);
ZORP1_AT(MemoryBlock, Length, 0);
ZORP1_AT(MemoryBlock, Data, 8);
static_assert(sizeof(ErrorLineText) == 16);
ZORP1_AT(ErrorLineText, Text, 8);

static_assert(sizeof(CertificateEntry) == 408);
// Entries may be copied byte by byte, so they must not own what they point to: the texts and
// arrays belong to CertificateRecords.
static_assert(std::is_trivially_copyable_v<CertificateEntry>);
ZORP1_AT(CertificateEntry, Issuer, 8);
ZORP1_AT(CertificateEntry, SerialNumber, 16);
ZORP1_AT(CertificateEntry, Subject, 24);
ZORP1_AT(CertificateEntry, KeyUsage, 64);
ZORP1_AT(CertificateEntry, SerialText, 320);
ZORP1_AT(CertificateEntry, OidCount, 344);
ZORP1_AT(CertificateEntry, Oids, 352);
ZORP1_AT(CertificateEntry, IdLength, 392);
// The pointer at 400 takes the last eight bytes: 400 + 8 = 408, the size asserted above.
ZORP1_AT(CertificateEntry, Id, 400);

static_assert(sizeof(FindCertRequest) == 432);
ZORP1_AT(FindCertRequest, Flags, 0);
ZORP1_AT(FindCertRequest, Purpose, 16);
ZORP1_AT(FindCertRequest, Subject, 40);
ZORP1_AT(FindCertRequest, Fields, 424);
static_assert(sizeof(FindCertResult) == 16);
ZORP1_AT(FindCertResult, Count, 0);
ZORP1_AT(FindCertResult, Entries, 8);

static_assert(sizeof(CrlRefreshRequest) == 32);
ZORP1_AT(CrlRefreshRequest, BufferSize, 0);
ZORP1_AT(CrlRefreshRequest, Buffer, 8);
ZORP1_AT(CrlRefreshRequest, StopRequested, 16);
ZORP1_AT(CrlRefreshRequest, StopData, 24);
static_assert(sizeof(StopTestRequest) == 16);
ZORP1_AT(StopTestRequest, StopRequested, 0);
ZORP1_AT(StopTestRequest, StopData, 8);

static_assert(sizeof(EncryptParams) == 32);
ZORP1_AT(EncryptParams, Flags, 0);
ZORP1_AT(EncryptParams, Reserved1, 8);
ZORP1_AT(EncryptParams, CertificateCount, 16);
// Two 4-byte fields at 16 and 20 fill the space up to the pointer at 24, so no unnamed padding
// lies between them.
ZORP1_AT(EncryptParams, Reserved2, 20);
ZORP1_AT(EncryptParams, Certificates, 24);

static_assert(sizeof(DecryptParams) == 24);
ZORP1_AT(DecryptParams, Flags, 0);
ZORP1_AT(DecryptParams, Reserved1, 8);
ZORP1_AT(DecryptParams, Parameter, 16);
ZORP1_AT(DecryptParams, Reserved2, 20);
static_assert(sizeof(DecryptResult) == 408);
ZORP1_AT(DecryptResult, LibraryData, 8);

static_assert(sizeof(SignParams) == 16);
ZORP1_AT(SignParams, Flags, 0);
ZORP1_AT(SignParams, Reserved1, 8);

static_assert(sizeof(TspStampRequest) == 24);
ZORP1_AT(TspStampRequest, Flags, 0);
ZORP1_AT(TspStampRequest, Reserved1, 8);
ZORP1_AT(TspStampRequest, SignatureIndex, 16);
ZORP1_AT(TspStampRequest, Reserved2, 20);

static_assert(sizeof(SignedInfoResult) == 16);
ZORP1_AT(SignedInfoResult, Kind, 0);
ZORP1_AT(SignedInfoResult, SignatureCount, 4);

static_assert(sizeof(VerifyParams) == 80);
ZORP1_AT(VerifyParams, Flags, 0);
ZORP1_AT(VerifyParams, Reserved1, 8);
ZORP1_AT(VerifyParams, StripCount, 64);
ZORP1_AT(VerifyParams, Checks, 72);

static_assert(sizeof(VerifyEntry) == 16);
ZORP1_AT(VerifyEntry, Status, 0);
// SignTime has just the four bytes from 4 to 8; an 8-byte time would push Certificate to 16 and
// the size to 24.
ZORP1_AT(VerifyEntry, SignTime, 4);
ZORP1_AT(VerifyEntry, Certificate, 8);
static_assert(sizeof(VerifyResult) == 16);
ZORP1_AT(VerifyResult, Count, 0);
ZORP1_AT(VerifyResult, Entries, 8);

static_assert(sizeof(TspVerifyRequest) == 24);
ZORP1_AT(TspVerifyRequest, Flags, 0);
ZORP1_AT(TspVerifyRequest, Reserved1, 8);
ZORP1_AT(TspVerifyRequest, SignatureIndex, 16);
// Same size as TspStampRequest, but offset 20 carries Checks here and Reserved2 there: one block
// cannot stand in for the other.
ZORP1_AT(TspVerifyRequest, Checks, 20);
static_assert(sizeof(TspVerifyResult) == 16);
ZORP1_AT(TspVerifyResult, Time, 0);
ZORP1_AT(TspVerifyResult, Certificate, 8);
