/* zorp1: the crypto library of daskel. A C interface over OpenSSL 3 (with the gost engine for
 * GOST R 34.10/34.11-2012): contexts opened per CS profile, certificate search, revocation
 * lists, CMS encryption and signatures, RFC 3161 time stamps and GOST hashing.
 *
 * Conventions of every call:
 * - The result is a 32-bit code, 0 = success. The library's own codes have bit 0x20000000 set
 *   and the high half 0xE070; QCERT_GetErrorText gives their text in the program's edition.
 *   A required pointer that is NULL, or a block whose fixed values are wrong, gives
 *   QCERT_E_BAD_PARAMETER.
 * - A context comes from QCERT_Initialize (or QCERT_InitMinimal) and is used by one thread at
 *   a time. QCERT_GetErrorLineEx, QCERT_FreeMem and the QCERT_Free* calls also accept NULL.
 * - Texts and paths are zero-terminated UTF-8.
 * - Every call except QCERT_GetErrorText, QCERT_GetErrorLineEx, QCERT_FreeMem and the
 *   QCERT_Free* calls empties the error stack of its context and of its thread on entry; a
 *   failure pushes lines onto both. QCERT_GetErrorLineEx(NULL, ...) reads the thread's stack,
 *   which is how a failed QCERT_Initialize is explained.
 * - Memory that the library returns belongs to it and is released with the matching call.
 *   Output blocks are empty after a failure. Result blocks are cleared by the caller before a
 *   call and released by their Free call after it, whatever the call returned.
 * - Files that the library writes appear under their final name only when complete; after a
 *   failure nothing is left at the output path.
 */
#ifndef ZORP1_ZORP1_H
#define ZORP1_ZORP1_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QCERT_API __attribute__((visibility("default")))
#else
#define QCERT_API
#endif

/* ---------------------------------------------------------------------------------------- */
/* Handles                                                                                  */

typedef struct QcertContext* QCERT_CTX;   /* one opened CS profile */
typedef struct QcertStream* QCERT_STREAM; /* a chunked signing or verification stream */

/* ---------------------------------------------------------------------------------------- */
/* Result codes                                                                             */

#define QCERT_OK 0x00000000u
#define QCERT_E_BAD_PARAMETER 0xFFFFFFFFu /* shown as "Bad parameter" by the programs */

#define QCERT_E_CRL_NOTHING_DONE 0xE0700001u  /* revocation-list refresh: nothing to do */
#define QCERT_E_INVALID_BLOCK 0xE0700002u     /* a block, flag or index is not valid */
#define QCERT_E_PROFILE_NOT_FOUND 0xE0700003u /* no CS profile with that name */
#define QCERT_E_PROFILE_STORE 0xE0700004u     /* CS profile settings unreadable */
#define QCERT_E_PROFILE_VALUE 0xE0700005u     /* a CS profile value is missing or invalid */
#define QCERT_E_CERT_FILE 0xE0700006u         /* own certificate file cannot be read */
#define QCERT_E_CERT_CORRUPT 0xE0700007u      /* a certificate cannot be decoded */
#define QCERT_E_KEY_FILE 0xE0700008u          /* private key file cannot be read */
#define QCERT_E_KEY_EXPOSED 0xE0700009u       /* private key file readable by others */
#define QCERT_E_KEY_CORRUPT 0xE070000Au       /* private key cannot be decoded */
#define QCERT_E_KEY_MISMATCH 0xE070000Bu      /* private key does not match certificate */
#define QCERT_E_FOLDER 0xE070000Cu            /* a folder cannot be read */
#define QCERT_E_NO_MEMORY 0xE070000Du         /* out of memory */
#define QCERT_E_GOST_UNAVAILABLE 0xE070000Eu  /* GOST algorithms cannot be loaded */
#define QCERT_E_NO_OWN_KEY 0xE070000Fu        /* the context has no own certificate/key */
#define QCERT_E_FILE_OPEN 0xE0700010u         /* input file cannot be opened */
#define QCERT_E_FILE_READ 0xE0700011u         /* input file cannot be read */
#define QCERT_E_FILE_WRITE 0xE0700012u        /* output file cannot be created or written */
#define QCERT_E_NOT_SUPPORTED 0xE0700013u     /* function not available in this version */
#define QCERT_E_CONTEXT_MINIMAL 0xE0700014u   /* a minimal context cannot do this */
#define QCERT_E_STOPPED 0xE0700015u           /* the caller asked to stop */
#define QCERT_E_KEY_ENCRYPTED 0xE0700016u     /* private key is password-protected */
#define QCERT_E_NO_SIGNATURE 0xE070001Au      /* the data holds no signature */
#define QCERT_E_ATTACHED_DETACHED 0xE0700020u /* attached given where detached needed, or back */
#define QCERT_E_SIGNER_NOT_FOUND 0xE0700021u  /* signer certificate not found */
#define QCERT_E_SIGNATURE_INVALID 0xE0700022u /* signature value or content digest wrong */
#define QCERT_E_CHAIN_UNTRUSTED 0xE0700023u   /* certificate chain not trusted */
#define QCERT_E_CERT_NOT_VALID 0xE0700024u    /* certificate expired or not yet valid */
#define QCERT_E_CERT_REVOKED 0xE0700025u      /* certificate revoked */
#define QCERT_E_KEY_USAGE 0xE0700026u         /* key usage does not allow the operation */
#define QCERT_E_STREAM_HANDLE 0xE0700027u     /* stream handle invalid */
#define QCERT_E_REVOCATION_UNKNOWN                                                                \
    0xE0700028u                                /* a certificate's revocation status cannot be had \
                                                */
#define QCERT_E_CMS_CORRUPT 0xE0700030u        /* data is no readable CMS message */
#define QCERT_E_NO_RECIPIENTS 0xE0700031u      /* encryption without recipients */
#define QCERT_E_RECIPIENT_REJECTED 0xE0700032u /* recipient certificate not usable */
#define QCERT_E_NOT_RECIPIENT 0xE0700033u      /* no own key matches any recipient */
#define QCERT_E_UNSUPPORTED_CIPHER 0xE0700034u /* content cipher not supported */
#define QCERT_E_ENCRYPT_FAILED 0xE0700035u     /* encryption failed */
#define QCERT_E_DECRYPT_FAILED 0xE0700036u     /* decryption failed */
#define QCERT_E_NOT_FOUND 0xE0700046u          /* no certificate found */
#define QCERT_E_CRL_CORRUPT 0xE0700050u        /* revocation list cannot be decoded */
#define QCERT_E_CRL_UNTRUSTED 0xE0700051u      /* revocation list not signed by a trusted CA */
#define QCERT_E_CRL_ADDRESS 0xE0700052u        /* distribution point not an http(s) address */
#define QCERT_E_CRL_DOWNLOAD 0xE0700053u       /* revocation list cannot be downloaded */
#define QCERT_E_CRL_ISSUER_UNKNOWN 0xE0700054u /* revocation list's issuer not known yet */
#define QCERT_E_CRL_EXPIRED 0xE0700055u        /* a revocation list is past its next update */
#define QCERT_E_CRL_UNUSABLE 0xE0700056u       /* a revocation list cannot be used */
#define QCERT_E_HASH_ALGORITHM 0xE0700060u     /* hash algorithm not supported */
#define QCERT_E_HASH_FAILED 0xE0700061u        /* hashing failed */
#define QCERT_E_LDAP_UNREACHABLE 0xE0700070u   /* directory server cannot be reached */
#define QCERT_E_LDAP_TIMEOUT 0xE0700071u       /* directory server did not answer in time */
#define QCERT_E_LDAP_TLS 0xE0700072u           /* secure connection to the directory failed */
#define QCERT_E_LDAP_BIND 0xE0700073u          /* directory refused the login */
#define QCERT_E_LDAP_SEARCH 0xE0700074u        /* directory refused the search */
#define QCERT_E_LDAP_PASSWORD 0xE0700075u      /* directory password file unusable */
#define QCERT_E_TSP_URL 0xE0700100u            /* time-stamp address invalid */
#define QCERT_E_TSP_TRANSPORT 0xE0700101u      /* time-stamp server unreachable */
#define QCERT_E_TSP_HTTP 0xE0700102u           /* time-stamp server answered wrongly */
#define QCERT_E_TSP_REFUSED 0xE0700103u        /* time stamp not granted */
#define QCERT_E_TSP_MISMATCH 0xE0700104u       /* time-stamp reply does not match the request */
#define QCERT_E_TSP_SIGNATURE 0xE0700105u      /* time-stamp token signature invalid */
#define QCERT_E_NO_TIMESTAMP 0xE0700106u       /* the signature carries no time stamp */
#define QCERT_E_TSA_UNTRUSTED 0xE0700107u      /* time-stamp authority not trusted */
#define QCERT_E_TSP_IMPRINT 0xE0700108u        /* time stamp belongs to other data */

/* ---------------------------------------------------------------------------------------- */
/* Flags                                                                                    */

/* QCERT_Initialize */
#define QCERT_INIT_NO_CRL_REFRESH 0x00000001u   /* do not refresh revocation lists on opening */
#define QCERT_INIT_NO_CRL_FETCH 0x00000002u     /* no list fetched while chains are checked */
#define QCERT_INIT_NO_LDAP 0x00000004u          /* never use a directory */
#define QCERT_INIT_NO_COPY_TO_LOCAL 0x00000020u /* never add found certificates to the store */
#define QCERT_INIT_OWN_KEY 0x00000040u          /* load the profile's own certificate and key */
#define QCERT_INIT_USE_AIA 0x00000400u          /* fetch missing issuers from AIA addresses */
#define QCERT_INIT_CHAINS_SHARED 0x00000800u    /* chains checked by another: no list read */
#define QCERT_INIT_INTERACTIVE 0x80000000u      /* a person waits: short network time-outs */

/* QCERT_Ctrl commands */
#define QCERT_CTRL_REFRESH_CRLS 4u
#define QCERT_CTRL_STOP_TEST 5u
#define QCERT_CTRL_EXPIRED_CRLS 6u
#define QCERT_CTRL_UNUSABLE_CRLS 7u
#define QCERT_CTRL_OWN_KEY_TYPE 8u
#define QCERT_CTRL_SHARE_CHAINS 9u

/* FindCertRequest.Flags */
#define QCERT_FIND_USE_LDAP 0x00000004u  /* the directory may be searched */
#define QCERT_FIND_ANY_USAGE 0x00000100u /* signers: no encryption key-usage restriction */
#define QCERT_FIND_LDAP_ONLY 0x00000200u /* search only the directory */
#define QCERT_FIND_FILTER 0x00000400u    /* Subject holds a filter, not a subject DN */
#define QCERT_FIND_NO_COPY 0x00000800u   /* do not add directory answers to the store */

/* FindCertRequest.Fields: what the caller reads of the entries. Every field is always
 * filled; the value only records the caller's need. */
#define QCERT_FIELD_SUBJECT 0x00000004u
#define QCERT_FIELD_KEY_USAGE 0x00000080u
#define QCERT_FIELD_SERIAL 0x00008000u
#define QCERT_FIELD_CERTIFICATE 0x00010000u
#define QCERT_FIELD_ID 0x00020000u

/* The searches the programs make: FindCertRequest.Flags, Purpose, Subject and Fields.
 *
 *   recipients of a rule     QCERT_FIND_USE_LDAP (0 without directory), 4, subject DN,
 *                            QCERT_FIELD_CERTIFICATE (0x10000)
 *   directory probe          QCERT_SEARCH_LDAP_PROBE (0xE04), 0, QCERT_LDAP_PROBE_TEXT,
 *                            QCERT_FIELD_SUBJECT (4)
 *   whole local store        0 (recipients) or QCERT_FIND_ANY_USAGE (signers), 0, NULL,
 *                            QCERT_FIELDS_LIST (0x84)
 *   one subject              QCERT_FIND_USE_LDAP when the directory is used, plus
 *                            QCERT_FIND_ANY_USAGE for signers; 4, subject DN,
 *                            QCERT_FIELDS_CHOICE (0x28084)
 *   directory filter         QCERT_SEARCH_LDAP_FILTER (0xE04), plus QCERT_FIND_ANY_USAGE
 *                            for signers (0xF04); 4, filter, QCERT_FIELDS_LIST (0x84)
 *
 * A subject DN is found when a certificate's subject, as the library writes it, equals it
 * exactly; the local store is searched first, the directory only when the store holds no
 * usable certificate of that subject.
 *
 * A filter is "SHORT=pattern" with one of the short names CN SN GN C ST L STREET O OU T OGRN
 * OGRNIP SNILS INN DC EMAIL (letter case of the name ignored), QCERT_FILTER_EVERYTHING for
 * every certificate, or a pattern alone, which a subject matches when the pattern matches the
 * whole subject DN or the value of one of its components. In a pattern "*" stands for any
 * text; no other character is special, and letter case is ignored. Only certificates whose
 * own subject matches are returned.
 *
 * Results: 0 with at least one entry; QCERT_E_NOT_FOUND when nothing was found (the directory,
 * when it was asked, answered); QCERT_E_LDAP_* when the directory could not be asked or
 * refused; another code for other failures. A directory search that hits the size limit
 * returns the certificates that came. */
#define QCERT_SEARCH_LDAP_PROBE \
    (QCERT_FIND_USE_LDAP | QCERT_FIND_LDAP_ONLY | QCERT_FIND_FILTER | QCERT_FIND_NO_COPY)
#define QCERT_SEARCH_LDAP_FILTER QCERT_SEARCH_LDAP_PROBE
#define QCERT_LDAP_PROBE_TEXT "CN=QQQ,C=RU"
#define QCERT_FILTER_EVERYTHING "*=*"
#define QCERT_FIELDS_LIST (QCERT_FIELD_SUBJECT | QCERT_FIELD_KEY_USAGE)
#define QCERT_FIELDS_CHOICE \
    (QCERT_FIELD_SUBJECT | QCERT_FIELD_KEY_USAGE | QCERT_FIELD_SERIAL | QCERT_FIELD_ID)

/* CertificateEntry.KeyUsage: bit n is the X.509 KeyUsage named bit n */
#define QCERT_KU_DIGITAL_SIGNATURE 0x01u
#define QCERT_KU_NON_REPUDIATION 0x02u
#define QCERT_KU_KEY_ENCIPHERMENT 0x04u
#define QCERT_KU_DATA_ENCIPHERMENT 0x08u
#define QCERT_KU_KEY_AGREEMENT 0x10u
#define QCERT_KU_KEY_CERT_SIGN 0x20u
#define QCERT_KU_CRL_SIGN 0x40u
#define QCERT_KU_ENCIPHER_ONLY 0x80u
#define QCERT_KU_ENCRYPTION 0x1Cu   /* any of these: an encryption certificate */
#define QCERT_KU_UNRESTRICTED 0xFFu /* the certificate has no KeyUsage extension */

/* CertificateEntry.KeyType */
#define QCERT_KEY_RSA 1u
#define QCERT_KEY_EC 2u
#define QCERT_KEY_GOST2012_256 3u
#define QCERT_KEY_GOST2012_512 4u

/* EncryptParams.Flags / DecryptParams */
#define QCERT_ENCRYPT_FILE 0x1u
#define QCERT_DECRYPT_FLAGS 0x1u
#define QCERT_DECRYPT_PARAMETER 0x8003u

/* SignParams.Flags */
#define QCERT_SIGN_PKCS7 0x1u
#define QCERT_SIGN_DETACHED 0x2u
#define QCERT_SIGN_ADD_CERT 0x8u

/* SignedInfoResult.Kind */
#define QCERT_KIND_PKCS7 0x1u
#define QCERT_KIND_DETACHED 0x2u

/* VerifyParams.Flags and VerifyParams.Checks */
#define QCERT_VERIFY_PKCS7 0x1u
#define QCERT_VERIFY_DETACHED 0x2u
#define QCERT_VERIFY_STRIP 0x4u
#define QCERT_VERIFY_NO_COPY_TO_LOCAL 0x4000u
#define QCERT_VERIFY_CHECKS 0x407u

/* TspStampRequest.Flags and TspVerifyRequest.Checks */
#define QCERT_TSP_STAMP_FLAGS 0x6u
#define QCERT_TSP_VERIFY_CHECKS 0x3u

/* The hash algorithm of QCERT_StrHashFile: GOST R 34.11-2012, 256 bits */
#define QCERT_OID_GOST12_256 "1.2.643.7.1.1.2.2"
#define QCERT_GOST12_256_SIZE 32u

/* ---------------------------------------------------------------------------------------- */
/* Blocks (64-bit, little-endian, natural alignment)                                         */

/* Bytes passed to and from the memory functions. Empty: Length 0, Data NULL. */
typedef struct MemoryBlock {
    uint32_t Length;
    uint32_t Reserved;
    uint8_t* Data;
} MemoryBlock;

/* One text of an error-stack line; released with QCERT_FreeMem(ctx, Text). */
typedef struct ErrorLineText {
    uint32_t Length;
    uint32_t Reserved;
    char* Text;
} ErrorLineText;

/* A certificate as the library reports it (search results, signers, time-stamp servers).
 * The texts and bytes belong to the result that holds the record; the record may be copied
 * and the copy used until that result is released. */
typedef struct CertificateEntry {
    void* Owner;            /*   0 library's bookkeeping */
    char* Issuer;           /*   8 issuer DN */
    char* SerialNumber;     /*  16 serial number, upper-case hexadecimal */
    char* Subject;          /*  24 subject DN */
    const uint8_t* Der;     /*  32 the certificate, DER */
    uint32_t DerLength;     /*  40 */
    uint32_t KeyType;       /*  44 QCERT_KEY_* */
    int64_t NotBefore;      /*  48 seconds since 1970, UTC */
    int64_t NotAfter;       /*  56 seconds since 1970, UTC */
    uint8_t KeyUsage;       /*  64 QCERT_KU_* */
    uint8_t Reserved0[255]; /*  65 */
    char* SerialText;       /* 320 serial number, the same text as SerialNumber */
    uint8_t Reserved1[16];  /* 328 */
    uint32_t OidCount;      /* 344 extended key usage, then policy OIDs */
    uint32_t Reserved2;     /* 348 */
    char** Oids;            /* 352 dotted OID texts */
    uint8_t Reserved3[32];  /* 360 */
    uint32_t IdLength;      /* 392 certificate identifier: SHA-1 of the DER */
    uint32_t Reserved4;     /* 396 */
    uint8_t* Id;            /* 400 */
} CertificateEntry;         /* 408 */

typedef CertificateEntry SignerCertInfo;
typedef CertificateEntry TspCertInfo;

/* QCERT_FindCert request: every byte not named is zero. */
typedef struct FindCertRequest {
    uint32_t Flags;         /*   0 QCERT_FIND_* */
    uint32_t Reserved0;     /*   4 */
    uint64_t Reserved1;     /*   8 */
    uint32_t Purpose;       /*  16 4 for a search by subject or filter, else 0 */
    uint32_t Reserved2;     /*  20 */
    uint64_t Reserved3[2];  /*  24 */
    const char* Subject;    /*  40 subject DN, filter, or NULL for the whole local store */
    uint8_t Reserved4[376]; /*  48 */
    uint32_t Fields;        /* 424 fields wanted; every field is always filled */
    uint32_t Reserved5;     /* 428 */
} FindCertRequest;          /* 432 */

typedef struct FindCertResult {
    uint32_t Count;
    uint32_t Reserved;
    CertificateEntry* Entries;
} FindCertResult;

/* Asked by a long call whether its caller wants it to end now: non-zero for yes. */
typedef int (*QCERT_STOP_TEST)(void* data);

/* QCERT_Ctrl command 4: a text buffer the library may fill with a zero-terminated text, and
 * optionally a stop test, asked between two distribution points and during every transfer. */
typedef struct CrlRefreshRequest {
    uint32_t BufferSize; /* 0 */
    uint32_t Reserved;
    char* Buffer;                  /*  8 */
    QCERT_STOP_TEST StopRequested; /* 16: NULL for none */
    void* StopData;                /* 24: handed to StopRequested */
} CrlRefreshRequest;               /* 32 */

/* QCERT_Ctrl command 5: the caller's stop test for every later transfer of the context (lists
 * and issuers fetched while chains are checked, time stamps), asked before each and during it.
 * A NULL test removes it. */
typedef struct StopTestRequest {
    QCERT_STOP_TEST StopRequested; /* 0: NULL for none */
    void* StopData;                /* 8: handed to StopRequested */
} StopTestRequest;                 /* 16 */

typedef struct EncryptParams {
    uint32_t Flags;                       /*  0 1 for files, 0 in memory */
    uint32_t Reserved0;                   /*  4 */
    uint64_t Reserved1;                   /*  8 */
    uint32_t CertificateCount;            /* 16 */
    uint32_t Reserved2;                   /* 20 */
    const CertificateEntry* Certificates; /* 24 */
} EncryptParams;                          /* 32 */

typedef struct DecryptParams {
    uint32_t Flags;     /*  0 QCERT_DECRYPT_FLAGS */
    uint32_t Reserved0; /*  4 */
    uint64_t Reserved1; /*  8 */
    uint32_t Parameter; /* 16 QCERT_DECRYPT_PARAMETER */
    uint32_t Reserved2; /* 20 */
} DecryptParams;        /* 24 */

typedef struct DecryptResult {
    uint32_t Field;     /*  0 */
    uint32_t Reserved0; /*  4 */
    void* LibraryData;  /*  8 released by QCERT_FreeDecryptResult */
    uint8_t Reserved[392];
} DecryptResult; /* 408 */

typedef struct SignParams {
    uint32_t Flags;     /* 0 QCERT_SIGN_* */
    uint32_t Reserved0; /* 4 */
    uint64_t Reserved1; /* 8 */
} SignParams;           /* 16 */

typedef struct TspStampRequest {
    uint32_t Flags;          /*  0 QCERT_TSP_STAMP_FLAGS */
    uint32_t Reserved0;      /*  4 */
    uint64_t Reserved1;      /*  8 */
    uint32_t SignatureIndex; /* 16 0-based */
    uint32_t Reserved2;      /* 20 */
} TspStampRequest;           /* 24 */

typedef struct SignedInfoResult {
    uint32_t Kind;           /* 0 QCERT_KIND_* */
    uint32_t SignatureCount; /* 4 */
    void* LibraryData;       /* 8 released by QCERT_FreeSignedInfoResult */
} SignedInfoResult;          /* 16 */

typedef struct VerifyParams {
    uint32_t Flags;        /*  0 QCERT_VERIFY_* */
    uint32_t Reserved0;    /*  4 */
    uint8_t Reserved1[56]; /*  8 */
    uint32_t StripCount;   /* 64 */
    uint32_t Reserved2;    /* 68 */
    uint32_t Checks;       /* 72 QCERT_VERIFY_CHECKS */
    uint32_t Reserved3;    /* 76 */
} VerifyParams;            /* 80 */

typedef struct VerifyEntry {
    uint32_t Status;             /* 0 0 or the code of this signature's failure */
    uint32_t SignTime;           /* 4 seconds since 1970, UTC; 0 when absent */
    SignerCertInfo* Certificate; /* 8 NULL only when Status is not 0 */
} VerifyEntry;                   /* 16 */

typedef struct VerifyResult {
    uint32_t Count;
    uint32_t Reserved;
    VerifyEntry* Entries; /* in signature order */
} VerifyResult;           /* 16 */

typedef struct TspVerifyRequest {
    uint32_t Flags;          /*  0 0 */
    uint32_t Reserved0;      /*  4 */
    uint64_t Reserved1;      /*  8 */
    uint32_t SignatureIndex; /* 16 0-based */
    uint32_t Checks;         /* 20 QCERT_TSP_VERIFY_CHECKS */
} TspVerifyRequest;          /* 24 */

typedef struct TspVerifyResult {
    uint32_t Time;            /* 0 seconds since 1970, UTC; 0 = none */
    uint32_t Reserved;        /* 4 */
    TspCertInfo* Certificate; /* 8 NULL when none */
} TspVerifyResult;            /* 16 */

/* ---------------------------------------------------------------------------------------- */
/* Contexts                                                                                 */

/* A context without a CS profile: enough for QCERT_QueryRegistryProfile. */
QCERT_API uint32_t QCERT_InitMinimal(QCERT_CTX* ctx);
/* The name of the default CS profile (DefaultProfile, else the first profile). */
QCERT_API uint32_t QCERT_QueryRegistryProfile(QCERT_CTX ctx, char* buffer, uint32_t size,
                                              uint32_t flags);
QCERT_API uint32_t QCERT_Initialize(const char* profileName, uint32_t flags, QCERT_CTX* ctx);
QCERT_API uint32_t QCERT_Uninitialize(QCERT_CTX ctx);
/* Command 4 with a CrlRefreshRequest: download the revocation lists that the CS profile's
 * certificates (and the chains it checked) name as distribution points into its CrlFolder,
 * then reload and check the folder. 0 or QCERT_E_CRL_NOTHING_DONE count as done; on a
 * failure the buffer says which lists failed and why. QCERT_E_CRL_ISSUER_UNKNOWN: a list
 * whose issuer was not known yet is kept and taken as soon as its issuer is; asking again
 * soon may succeed. QCERT_E_STOPPED: the stop test said so; the lists stored until then
 * are in use. The whole refresh has one deadline: twice the network time-out; it asks the
 * stop test of its request, or else the one command 5 gave.
 * Command 5 with a StopTestRequest: see there. A check or a stamp whose transfer the stop
 * test cut fails with QCERT_E_STOPPED.
 * Command 6 with a CrlRefreshRequest (its stop test unused): QCERT_E_CRL_EXPIRED when a list
 * the context holds is past its next update, the buffer naming each; nothing is fetched. For
 * a context that keeps to its folder, where such a list counts as missing.
 * Command 7 with a CrlRefreshRequest (its stop test unused): the code of the first list at
 * hand that cannot be used (damaged, not verified by its issuer, of a scope no check serves,
 * dated ahead), the buffer naming each and why; nothing is read or fetched. Such a list
 * leaves the status of what it could speak of unknown.
 * Command 8 with a uint32_t: the QCERT_KEY_* of the context's own certificate, 0 without one
 * (or of another type); a caller that uses several contexts of a profile at once on several
 * threads learns from it whether the gost engine signs and decrypts for them.
 * Command 9 with a QCERT_CTX (the host, opened for the same CS profile with the same flags,
 * QCERT_INIT_CHAINS_SHARED aside):
 * every chain check of ctx from then on (signers', recipients', the own certificate's, time-stamp
 * authorities') is made by the host, one check at a time, with the host's lists, store and
 * fetched issuers; what the checks fetch or take stays with the host, for every context that
 * shares it and for its refresh. For several contexts of a profile used at once on several
 * threads. The host must outlive ctx, and no thread uses the host itself while another uses a
 * context that shares it; a host may not share another's chains. A context opened with
 * QCERT_INIT_CHAINS_SHARED reads no revocation list of its own and checks no chain (the
 * check fails with QCERT_E_BAD_PARAMETER) until it shares a host's.
 * A context opened with QCERT_INIT_NO_CRL_FETCH downloads nothing in command 4: its folder
 * is read again. */
QCERT_API uint32_t QCERT_Ctrl(QCERT_CTX ctx, uint32_t command, void* block);

/* ---------------------------------------------------------------------------------------- */
/* Certificates                                                                             */

QCERT_API uint32_t QCERT_FindCert(QCERT_CTX ctx, const FindCertRequest* request,
                                  FindCertResult* result);
QCERT_API uint32_t QCERT_FreeFindResult(QCERT_CTX ctx, FindCertResult* result);

/* ---------------------------------------------------------------------------------------- */
/* Encryption                                                                               */

QCERT_API uint32_t QCERT_EncryptFile(QCERT_CTX ctx, const EncryptParams* params,
                                     const char* inputPath, const char* outputPath);
QCERT_API uint32_t QCERT_StrEncryptFile(QCERT_CTX ctx, const EncryptParams* params,
                                        const char* inputPath, const char* outputPath);
QCERT_API uint32_t QCERT_EncryptMem(QCERT_CTX ctx, const EncryptParams* params,
                                    const MemoryBlock* data, MemoryBlock* result);
QCERT_API uint32_t QCERT_DecryptFile(QCERT_CTX ctx, const DecryptParams* params,
                                     const char* inputPath, const char* outputPath,
                                     DecryptResult* result);
QCERT_API uint32_t QCERT_StrDecryptFile(QCERT_CTX ctx, const DecryptParams* params,
                                        const char* inputPath, const char* outputPath,
                                        DecryptResult* result);
QCERT_API uint32_t QCERT_DecryptMem(QCERT_CTX ctx, const DecryptParams* params,
                                    const MemoryBlock* data, MemoryBlock* content,
                                    DecryptResult* result);
QCERT_API uint32_t QCERT_FreeDecryptResult(QCERT_CTX ctx, DecryptResult* result);

/* ---------------------------------------------------------------------------------------- */
/* Signing                                                                                  */

/* Exactly one of dataPath and signedPath: sign new data, or add a signature (last). */
QCERT_API uint32_t QCERT_SignFile(QCERT_CTX ctx, const SignParams* params, const char* dataPath,
                                  const char* signedPath, const char* outputPath);
/* Detached signature over streamed data, optionally added to an existing detached one. */
QCERT_API uint32_t QCERT_StrSignFile(QCERT_CTX ctx, const SignParams* params, const char* dataPath,
                                     const char* detachedPath, const char* outputPath);
QCERT_API uint32_t QCERT_SignMem(QCERT_CTX ctx, const SignParams* params,
                                 const MemoryBlock* content, const MemoryBlock* signedData,
                                 MemoryBlock* result);
QCERT_API uint32_t QCERT_StrSignInitMem(QCERT_CTX ctx, const SignParams* params,
                                        const MemoryBlock* existing, QCERT_STREAM* stream);
QCERT_API uint32_t QCERT_StrSignUpdateMem(QCERT_CTX ctx, const SignParams* params,
                                          QCERT_STREAM* stream, const MemoryBlock* chunk);
QCERT_API uint32_t QCERT_StrSignFinalMem(QCERT_CTX ctx, const SignParams* params,
                                         QCERT_STREAM* stream, MemoryBlock* result);
/* Splits an attached signature into its content and a detached signature. */
QCERT_API uint32_t QCERT_DetachSignFile(QCERT_CTX ctx, const char* inputPath,
                                        const char* contentPath, const char* signaturePath);

/* ---------------------------------------------------------------------------------------- */
/* Inspection and verification                                                              */

QCERT_API uint32_t QCERT_SignedInfoFile(QCERT_CTX ctx, const char* path, SignedInfoResult* result);
QCERT_API uint32_t QCERT_SignedInfoMem(QCERT_CTX ctx, const MemoryBlock* data,
                                       SignedInfoResult* result);
QCERT_API uint32_t QCERT_FreeSignedInfoResult(QCERT_CTX ctx, SignedInfoResult* result);

QCERT_API uint32_t QCERT_VerifyFile(QCERT_CTX ctx, const VerifyParams* params,
                                    const char* detachedPath, const char* signedPath,
                                    const char* outputPath, VerifyResult* result);
QCERT_API uint32_t QCERT_StrVerifyFile(QCERT_CTX ctx, const VerifyParams* params,
                                       const char* dataPath, const char* signaturePath,
                                       const char* outputPath, VerifyResult* result);
QCERT_API uint32_t QCERT_VerifyMem(QCERT_CTX ctx, const VerifyParams* params,
                                   const MemoryBlock* detached, const MemoryBlock* signedData,
                                   MemoryBlock* content, VerifyResult* result);
QCERT_API uint32_t QCERT_StrVerifyInitMem(QCERT_CTX ctx, const VerifyParams* params,
                                          const MemoryBlock* signature, QCERT_STREAM* stream);
QCERT_API uint32_t QCERT_StrVerifyUpdateMem(QCERT_CTX ctx, const VerifyParams* params,
                                            QCERT_STREAM* stream, const MemoryBlock* chunk);
QCERT_API uint32_t QCERT_StrVerifyFinalMem(QCERT_CTX ctx, const VerifyParams* params,
                                           QCERT_STREAM* stream, MemoryBlock* result,
                                           VerifyResult* verifyResult);
QCERT_API uint32_t QCERT_FreeVerifyResult(QCERT_CTX ctx, VerifyResult* result);

/* ---------------------------------------------------------------------------------------- */
/* Time stamps                                                                              */

QCERT_API uint32_t QCERT_TspUrlStampPkcs7File(QCERT_CTX ctx, const TspStampRequest* request,
                                              const char* url, const char* signedPath,
                                              const char* outputPath);
QCERT_API uint32_t QCERT_TspUrlStampPkcs7Mem(QCERT_CTX ctx, const TspStampRequest* request,
                                             const char* url, const MemoryBlock* signedData,
                                             MemoryBlock* result);
QCERT_API uint32_t QCERT_TspVerifyPkcs7File(QCERT_CTX ctx, const TspVerifyRequest* request,
                                            const char* path, TspVerifyResult* result);
QCERT_API uint32_t QCERT_TspVerifyPkcs7Mem(QCERT_CTX ctx, const TspVerifyRequest* request,
                                           const MemoryBlock* signedData, TspVerifyResult* result);
QCERT_API uint32_t QCERT_TspFreeVerifyResult(QCERT_CTX ctx, TspVerifyResult* result);

/* ---------------------------------------------------------------------------------------- */
/* Hashing                                                                                  */

/* Digest of a file read in fixed-size chunks; the only algorithm is QCERT_OID_GOST12_256.
 * The result holds the 32 digest bytes in the order the hash function outputs them. */
QCERT_API uint32_t QCERT_StrHashFile(QCERT_CTX ctx, const char* algorithmOid, const char* path,
                                     MemoryBlock* digest);

/* ---------------------------------------------------------------------------------------- */
/* Errors and memory                                                                        */

/* Writes the text of a code (0 included) into buffer, cut to size - 1 bytes; returns buffer,
 * or NULL when the code has no text. */
QCERT_API char* QCERT_GetErrorText(uint32_t code, char* buffer, uint32_t size);
/* Takes the oldest line of the error stack (the context's; the thread's for NULL). 0: a line
 * was delivered; the three texts are released with QCERT_FreeMem. Non-zero: none left. */
QCERT_API uint32_t QCERT_GetErrorLineEx(QCERT_CTX ctx, ErrorLineText* errorText,
                                        ErrorLineText* sourceFile, int32_t* lineNumber,
                                        ErrorLineText* dataText);
/* Releases memory that the library returned; NULL is allowed for both arguments. */
QCERT_API uint32_t QCERT_FreeMem(QCERT_CTX ctx, void* pointer);

#ifdef __cplusplus
}
#endif

#endif /* ZORP1_ZORP1_H */
